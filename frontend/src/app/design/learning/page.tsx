// The learned-rules panel on fixed data held in memory; `?empty` shows a
// brand-new workspace.
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { LearnedRulesPanel } from '../../../components/learning/LearnedRulesPanel';
import type { LearnedRulesServiceApi } from '../../../services/learning';
import { PreviewFrame } from '../preview';
import { createPreviewLearningService } from './previewService';

export default function LearningPreviewPage() {
  const [params] = useSearchParams();
  const empty = params.has('empty');
  // One stand-in per preview, made once the address is read, so changes made on the page stay while it shows.
  const [preview, setPreview] = useState<{ empty: boolean; service: LearnedRulesServiceApi } | null>(null);
  useEffect(() => {
    setPreview((current) => (current?.empty === empty ? current : { empty, service: createPreviewLearningService(empty) }));
  }, [empty]);
  if (!preview) return null;

  return (
    <PreviewFrame
      title="Learning settings"
      lead={`Real component, fixture data, no IPC. ${preview.empty ? 'A brand-new workspace.' : ''}`.trim()}
    >
      <section className="rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
        <LearnedRulesPanel key={String(preview.empty)} service={preview.service} />
      </section>
    </PreviewFrame>
  );
}
