// One approved action item: its meeting and date, the approved wording, who
// and when, and the way to the transcript moment it came from.
import { FileSearch } from 'lucide-react';
import type { ApprovedActionItem } from '../../services/actionItems';
import { focusRing } from '../ui/styles';
import { actionSourceTime, formatMeetingDate } from '../../logic/approvedActions';

export function ApprovedActionCard({ item, onOpenSource }: { item: ApprovedActionItem; onOpenSource: (item: ApprovedActionItem) => void }) {
  const time = actionSourceTime(item);
  return (
    <article className="rounded-xl border bg-card p-4 text-card-foreground shadow-sm">
      <p className="flex flex-wrap items-center gap-x-2 gap-y-1 text-sm text-muted-foreground">
        <span className="font-semibold text-foreground">{item.meetingTitle}</span>
        <span aria-hidden>·</span>
        <span>{formatMeetingDate(item.meetingCreatedAt)}</span>
        <span className="rounded-full bg-green-100 px-2 py-0.5 text-xs font-medium text-green-800 dark:bg-green-950 dark:text-green-300">
          Approved
        </span>
      </p>
      <h2 className="mt-2 whitespace-pre-wrap break-words text-base font-medium">{item.text}</h2>
      {(item.assignee || item.due) && (
        <p className="mt-1 flex flex-wrap gap-x-4 text-sm text-muted-foreground">
          {item.assignee && (
            <span>
              Assignee: <span className="text-foreground">{item.assignee}</span>
            </span>
          )}
          {item.due && (
            <span>
              Due: <span className="text-foreground">{item.due}</span>
            </span>
          )}
        </p>
      )}
      <div className="mt-3 flex flex-wrap items-center justify-between gap-2 border-t pt-3">
        <span className="text-xs text-muted-foreground">Transcript source · {time}</span>
        <button
          type="button"
          onClick={() => onOpenSource(item)}
          aria-label={`Open source in ${item.meetingTitle} at ${time}`}
          className={`inline-flex h-8 items-center gap-1.5 rounded-md border border-input bg-background px-2.5 text-sm hover:bg-accent hover:text-accent-foreground ${focusRing}`}
        >
          <FileSearch aria-hidden className="size-4" />
          Source
        </button>
      </div>
    </article>
  );
}
