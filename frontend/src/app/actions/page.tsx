// The Action Center: every action item a person approved, across all
// meetings, each linked to the transcript moment it came from. Read-only.
import { useRef, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { ListChecks, Loader2 } from 'lucide-react';
import { ApprovedActionCard } from '../../components/actions/ApprovedActionCard';
import { actionSourcePath } from '../../logic/approvedActions';
import { useApprovedActions, type ApprovedActions } from '../../components/actions/useApprovedActions';
import { focusRing } from '../../components/ui/styles';
import { useSidebar } from '../../contexts/SidebarContext';
import type { ApprovedActionItem } from '../../services/actionItems';

const outlineButton = `inline-flex items-center gap-1.5 rounded-md border border-input bg-background px-3 py-1.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`;
const alertBox =
  'rounded-lg border border-red-300 bg-red-50 p-4 text-sm text-red-950 dark:border-red-800 dark:bg-red-950 dark:text-red-100';

export default function ActionCenterPage() {
  const actions = useApprovedActions();
  const { setCurrentMeeting } = useSidebar();
  const navigate = useNavigate();
  const jumps = useRef(0);

  const openSource = (item: ApprovedActionItem) => {
    setCurrentMeeting({ id: item.meetingId, title: item.meetingTitle });
    jumps.current += 1;
    // A fresh token per navigation: the meeting page scrolls again even to the same segment.
    navigate(actionSourcePath(item, `${Date.now()}-${jumps.current}`));
  };

  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <header className="sticky top-0 z-10 border-b bg-background">
        <div className="mx-auto flex max-w-4xl items-start gap-3 px-8 py-6">
          <ListChecks aria-hidden className="mt-1 size-6 shrink-0" />
          <div>
            <h1 className="text-2xl font-semibold">Action Center</h1>
            <p className="mt-1 text-sm text-muted-foreground">Human-approved, source-linked actions across your meetings.</p>
            {!actions.isInitialLoading && actions.items.length > 0 && (
              <p className="mt-1 text-sm font-medium" data-testid="approved-count">
                {`${actions.items.length}${actions.nextOffset !== null ? '+' : ''} approved`}
              </p>
            )}
          </div>
        </div>
      </header>
      <div className="mx-auto max-w-4xl space-y-6 p-8">
        <div role="note" aria-label="Action provenance" className="rounded-lg border bg-muted p-3 text-sm text-muted-foreground">
          <strong className="text-foreground">AI-extracted · human approved</strong> This view is read-only. Each action links
          to its transcript source so you can verify it; approval is separate from future work-progress tracking.
        </div>
        <ActionList actions={actions} onOpenSource={openSource} />
      </div>
    </div>
  );
}

function ActionList({ actions, onOpenSource }: { actions: ApprovedActions; onOpenSource: (item: ApprovedActionItem) => void }) {
  const { items, nextOffset, isInitialLoading, isLoadingMore, error, reload, loadMore } = actions;

  if (isInitialLoading) {
    return (
      <Status>
        <span className="flex items-center gap-2">
          <Loader2 aria-hidden className="size-4 animate-spin" />
          Loading approved actions…
        </span>
      </Status>
    );
  }
  if (error && items.length === 0) {
    return (
      <div role="alert" className={alertBox}>
        <h2 className="font-semibold">Unable to load Action Center</h2>
        <p className="mt-1">{error}</p>
        <button type="button" onClick={reload} className={`mt-3 ${outlineButton}`}>
          Retry
        </button>
      </div>
    );
  }
  if (items.length === 0) {
    return (
      <Status>
        <p className="font-medium text-foreground">No approved actions yet</p>
        <p className="mt-1">Source-linked actions will appear here after you explicitly approve them in a meeting summary.</p>
      </Status>
    );
  }
  return (
    <div className="space-y-4">
      <ul aria-label="Approved actions" className="space-y-3">
        {items.map((item) => (
          <li key={item.id}>
            <ApprovedActionCard item={item} onOpenSource={onOpenSource} />
          </li>
        ))}
      </ul>
      {error ? (
        <div role="alert" className={`flex flex-wrap items-center justify-between gap-3 ${alertBox}`}>
          <p>{error}</p>
          {nextOffset !== null && (
            <button type="button" onClick={loadMore} className={outlineButton}>
              Retry
            </button>
          )}
        </div>
      ) : (
        nextOffset !== null && (
          <div className="flex justify-center">
            <button type="button" onClick={loadMore} disabled={isLoadingMore} className={outlineButton}>
              {isLoadingMore ? (
                <>
                  <Loader2 aria-hidden className="size-4 animate-spin" />
                  Loading…
                </>
              ) : (
                'Load more'
              )}
            </button>
          </div>
        )
      )}
    </div>
  );
}

function Status({ children }: { children: ReactNode }) {
  return (
    <div role="status" className="rounded-lg border bg-card p-6 text-center text-sm text-muted-foreground">
      {children}
    </div>
  );
}
