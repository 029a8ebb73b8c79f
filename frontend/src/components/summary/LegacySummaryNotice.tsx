// Shown above a summary written before source-linked review: it cannot be
// checked against the transcript, so it is only shown, and can be replaced
// by a source-linked one.
import { RefreshCw, ShieldAlert } from 'lucide-react';
import { Analytics } from '../../services/analytics';
import { focusRing } from '../ui/styles';

export function LegacySummaryNotice({ onRegenerate }: { onRegenerate: () => void }) {
  return (
    <div
      role="note"
      aria-label="Legacy AI-generated summary is unverified"
      className="flex gap-3 rounded-lg border border-amber-300 bg-amber-50 p-4 text-sm text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100"
    >
      <ShieldAlert aria-hidden className="mt-0.5 size-5 shrink-0" />
      <div className="min-w-0 flex-1 space-y-2">
        <p className="font-semibold">Legacy AI-generated summary · unverified</p>
        <p>
          This summary predates source-linked review. Source links are unavailable, so it is shown read-only and cannot
          be copied or exported.
        </p>
        <button
          type="button"
          onClick={() => {
            void Analytics.trackButtonClick('regenerate_summary', 'meeting_details');
            onRegenerate();
          }}
          className={`inline-flex items-center gap-1.5 rounded-md border border-amber-600 bg-white px-3 py-1.5 font-medium text-amber-950 hover:bg-amber-100 dark:border-amber-500 dark:bg-amber-900 dark:text-amber-50 dark:hover:bg-amber-800 ${focusRing}`}
        >
          <RefreshCw aria-hidden className="size-4" />
          Regenerate with sources
        </button>
      </div>
    </div>
  );
}
