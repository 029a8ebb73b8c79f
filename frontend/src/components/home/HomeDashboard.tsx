// The home page at rest: the recent meetings and the open action items, each a
// way back into its meeting.
import { useEffect, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { FileText, ListChecks } from 'lucide-react';
import { isInDesktopShell } from '../../bridge';
import { useSidebar } from '../../contexts/SidebarContext';
import type { OpenActionItem } from '../../services/actionItems';
import { SummaryDraftService } from '../../services/summaryDraft';
import { DatabaseCard } from '../DatabaseCard';
import { dateInTitle } from '../../logic/recordingStartSequence';
import { focusRing } from '../ui/styles';
import { Hint } from '../ui/tooltip';

export const RECENT_MEETING_CARDS = 9;
export const OPEN_ACTION_ITEMS = 8;

/** The card's second line: the date stamped in the title, else "Meeting report". */
export function meetingCardLine(title: string): string {
  const date = dateInTitle(title);
  if (!date) return 'Meeting report';
  const day = date.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
  const time = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return `${day} · ${time}`;
}


/** `notice`: what keeps the user from recording (no microphone found), shown above the meetings. */
export function HomeDashboard({ notice = null }: { notice?: ReactNode }) {
  const { meetings, setCurrentMeeting } = useSidebar();
  const navigate = useNavigate();

  const open = (id: string, title: string) => {
    setCurrentMeeting({ id, title });
    navigate(`/meeting-details?id=${encodeURIComponent(id)}`);
  };

  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <div className="mx-auto max-w-4xl space-y-8 p-8">
        <header>
          <h1 className="text-2xl font-semibold">Welcome back</h1>
          <p className="mt-1 text-muted-foreground">Start a recording below, or pick up where you left off.</p>
        </header>
        {notice}
        {meetings.length > 0 && (
          <section aria-labelledby="recent-meetings">
            <div className="flex items-center gap-2">
              <h2 id="recent-meetings" className="text-lg font-medium">
                Recent meetings
              </h2>
              {/* Read as "12 meetings"; a plain span could not carry the label. */}
              <span
                role="img"
                aria-label={`${meetings.length} meetings`}
                className="rounded-full bg-secondary px-2 py-0.5 text-xs font-medium text-secondary-foreground"
              >
                {meetings.length}
              </span>
            </div>
            <ul className="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
              {meetings.slice(0, RECENT_MEETING_CARDS).map((m) => (
                <li key={m.id}>
                  <button
                    type="button"
                    data-testid="recent-meeting"
                    onClick={() => open(m.id, m.title)}
                    className={`flex w-full items-start gap-3 rounded-xl border bg-card p-4 text-left shadow-sm hover:bg-accent hover:text-accent-foreground ${focusRing}`}
                  >
                    <FileText aria-hidden className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
                    <span className="min-w-0">
                      <span className="block truncate font-medium">{m.title}</span>
                      <span className="block text-sm text-muted-foreground">{meetingCardLine(m.title)}</span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}
        <OpenActionItemsSection onOpen={open} />
        {/* Creating the database on a first launch, and its state afterwards. */}
        <DatabaseCard />
      </div>
    </div>
  );
}

/**
 * The most recent action items that are not rejected, approved or awaiting
 * review, asked again whenever the number of meetings changes (a meeting saved
 * or deleted brings or takes its items). A failed read keeps what is shown.
 */
export function OpenActionItemsSection({ onOpen }: { onOpen: (meetingId: string, title: string) => void }) {
  const { meetings } = useSidebar();
  const [items, setItems] = useState<OpenActionItem[]>([]);
  const meetingCount = meetings.length;

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    SummaryDraftService.getOpenActionItems(OPEN_ACTION_ITEMS).then(
      (reply) => {
        if (live) setItems(reply ?? []);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [meetingCount]);

  if (items.length === 0) return null;
  const approved = items.filter((item) => item.status === 'approved').length;
  const counts = [
    { label: 'approved', count: approved },
    { label: 'awaiting review', count: items.length - approved },
  ].filter(({ count }) => count > 0);
  return (
    <section aria-labelledby="open-action-items">
      <div className="flex items-center gap-2">
        <ListChecks aria-hidden className="size-4" />
        <h2 id="open-action-items" className="text-lg font-medium">
          Open action items
        </h2>
        {/* Said by what they count: the approved ones are the Action Center's. */}
        {counts.map(({ label, count }) => (
          <span
            key={label}
            className="rounded-full bg-secondary px-2 py-0.5 text-xs font-medium text-secondary-foreground"
          >
            {`${count} ${label}`}
          </span>
        ))}
      </div>
      <ul className="mt-3 space-y-1">
        {items.map((item) => {
          const approved = item.status === 'approved';
          return (
            <li key={item.id}>
              <button
                type="button"
                onClick={() => onOpen(item.meeting_id, item.meeting_title)}
                className={`flex w-full items-start gap-3 rounded-lg px-3 py-2 text-left hover:bg-accent hover:text-accent-foreground ${focusRing}`}
              >
                <Hint label={approved ? 'Approved' : 'Awaiting review'} sideOffset={0}>
                  <span
                    role="img"
                    aria-label={approved ? 'Approved' : 'Awaiting review'}
                    className={`mt-1.5 size-2 shrink-0 rounded-full ${approved ? 'bg-green-600' : 'bg-primary'}`}
                  />
                </Hint>
                <span className="min-w-0">
                  <span className="block truncate">{item.text}</span>
                  <span className="block text-sm text-muted-foreground">
                    {item.meeting_title}
                    {item.due ? ` · due ${item.due}` : ''}
                  </span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
