// The body of the summary pane when there is something to show: the review
// panel for a source-linked draft, or an older summary read-only under the
// notice that it cannot be checked against the transcript.
import { lazy, Suspense } from 'react';
import type { SummaryDraftResponse } from '../../services/summaryDraft';
import { SummaryReviewPanel } from '../review/SummaryReviewPanel';
import { LegacySummaryNotice } from './LegacySummaryNotice';
import { ModelMarkdown } from './ModelMarkdown';
import type { SummaryStatus } from '../../hooks/useSummaryGeneration';
import { detectSummaryFormat, type BlockDocumentSummary, type LegacySummary, type MarkdownSummary, type StoredSummary } from '../../logic/summaryFormat';

// Only older summaries need it, so it loads when one is first shown.
const SummaryBlockEditor = lazy(() => import('./SummaryBlockEditor').then((m) => ({ default: m.SummaryBlockEditor })));

export interface SummaryDocumentViewProps {
  summaryData: StoredSummary | null;
  status: SummaryStatus;
  onRegenerateSummary: () => void;
  meeting: { id: string; title: string; created_at: string };
  /** Show the review panel for the structured draft. */
  structuredEnabled: boolean;
  draftResponse: SummaryDraftResponse | null;
  isDraftLoading: boolean;
  draftError: string | null;
  onJumpToSource: (segmentId: string) => void;
  onSummaryApproved: () => void;
  /** Reads the draft again: a change was stored after a newer read replaced the draft it was made on. */
  onDraftOutdated?: () => void;
  /** Older summaries are only shown, never edited. */
  legacyReadOnly?: boolean;
}

/** `created_at` as the locale's short date; the text itself when it does not parse. */
function shortDate(createdAt: string): string {
  const time = Date.parse(createdAt);
  return Number.isNaN(time) ? createdAt : new Date(time).toLocaleDateString(undefined, { dateStyle: 'short' });
}

function LegacySections({ summary }: { summary: LegacySummary }) {
  return (
    <ul aria-label="Read-only legacy summary" className="space-y-3">
      {summary.sections.map((section) => (
        <li key={section.key} className="rounded-lg border bg-card p-4 text-card-foreground">
          <h3 className="mb-2 text-sm font-semibold">{section.title || section.key}</h3>
          <div className="space-y-1.5 text-sm">
            {section.blocks.map((block) => (
              <p key={block.id} className="whitespace-pre-wrap">
                {block.type === 'bullet' ? `• ${block.content}` : block.content}
              </p>
            ))}
          </div>
        </li>
      ))}
    </ul>
  );
}

export function SummaryDocumentView({
  summaryData,
  status: _status,
  onRegenerateSummary,
  meeting,
  structuredEnabled,
  draftResponse,
  isDraftLoading,
  draftError,
  onJumpToSource,
  onSummaryApproved,
  onDraftOutdated,
  legacyReadOnly = true,
}: SummaryDocumentViewProps) {
  const format = detectSummaryFormat(summaryData, structuredEnabled);

  if (format === 'structured') {
    return (
      <div className="mx-auto w-full max-w-3xl">
        <SummaryReviewPanel
          meetingId={meeting.id || draftResponse?.draft?.meeting_id || ''}
          draftResponse={draftResponse}
          isLoading={isDraftLoading}
          error={draftError}
          meetingTitle={meeting.title}
          meetingDate={shortDate(meeting.created_at)}
          onJumpToSource={onJumpToSource}
          onSummaryApproved={onSummaryApproved}
          onDraftOutdated={onDraftOutdated}
        />
      </div>
    );
  }

  let body = null;
  if (format === 'blocks') {
    body = (
      <Suspense fallback={null}>
        <SummaryBlockEditor initialContent={(summaryData as BlockDocumentSummary).summary_json} editable={!legacyReadOnly} />
      </Suspense>
    );
  } else if (format === 'markdown') {
    // The page has its own h1 and h2: the summary's headings sit below them.
    body = <ModelMarkdown text={(summaryData as MarkdownSummary).markdown} headingOffset={2} />;
  } else if (summaryData && 'sections' in summaryData) {
    body = <LegacySections summary={summaryData} />;
  }

  return (
    <div className="space-y-4">
      <LegacySummaryNotice onRegenerate={onRegenerateSummary} />
      {body}
    </div>
  );
}
