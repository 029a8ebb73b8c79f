// The review controls on fixed data: the ask box and the summary review panel
// of a meeting that is not stored. Their actions call the usual commands with
// that meeting's id, so they show their usual failure handling.
import { useEffect, useRef } from 'react';
import { useSearchParams } from 'react-router-dom';
import { AskMeetingPanel } from '../../../components/ask/AskMeetingPanel';
import { SummaryReviewPanel } from '../../../components/review/SummaryReviewPanel';
import type { SummaryDraftResponse } from '../../../services/summaryDraft';
import { PreviewFrame } from '../preview';

export const PREVIEW_MEETING_ID = 'preview-meeting';

const PREVIEW_DRAFT: SummaryDraftResponse = {
  draft: {
    meeting_id: PREVIEW_MEETING_ID,
    status: 'draft',
    sections: [
      {
        title: 'Decisions',
        blocks: [
          {
            id: 'preview-block-1',
            type: 'bullet',
            content: 'Scaffolding on the north wall stays up until the inspector signs off on Friday.',
            source_chunk_id: 'preview-seg-3',
            status: 'draft',
          },
          {
            id: 'preview-block-2',
            type: 'bullet',
            content: 'The window order moves to the second supplier to keep the August handover.',
            source_chunk_id: 'preview-seg-7',
            status: 'draft',
          },
        ],
      },
    ],
  },
  status: 'draft',
  model: 'llama3.2',
  template_id: 'daily_standup',
  generated_at: '2026-07-16T15:20:00Z',
  approved_at: null,
  approved_by: null,
  action_items: [
    {
      id: 'preview-item-1',
      text: 'Send the revised window order to the second supplier',
      status: 'draft',
      source_chunk_id: 'preview-seg-8',
      assignee: 'Mira',
      due: 'Monday',
    },
  ],
};

const showSource = () => {};

export default function HitlPreviewPage() {
  const [params] = useSearchParams();
  const openReject = params.has('reject');
  const content = useRef<HTMLDivElement>(null);
  const clicked = useRef(false);

  // Opens the reject form of the first block once, as a person would, so its look can be checked.
  useEffect(() => {
    if (!openReject || clicked.current) return;
    clicked.current = true;
    content.current?.querySelector<HTMLButtonElement>('button[aria-label="Reject block"]')?.click();
  }, [openReject]);

  return (
    <PreviewFrame
      title="HITL review controls"
      lead="Real components, fixture data, no IPC. Reject a block: the reason field is optional and Enter submits it blank."
    >
      <div ref={content} className="space-y-8">
        <section aria-labelledby="preview-ask-heading" className="space-y-3">
          <h2 id="preview-ask-heading" className="text-lg font-medium">
            Ask This Meeting — EU AI Act Art. 50 disclosure
          </h2>
          <AskMeetingPanel meetingId={PREVIEW_MEETING_ID} modelProvider="ollama" modelName="qwen3.5:4b" />
        </section>
        <SummaryReviewPanel
          meetingId={PREVIEW_MEETING_ID}
          draftResponse={PREVIEW_DRAFT}
          meetingTitle="Site visit"
          meetingDate="16 July 2026"
          onJumpToSource={showSource}
        />
      </div>
    </PreviewFrame>
  );
}
