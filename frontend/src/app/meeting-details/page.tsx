// One saved meeting, read-only: its drafted summary and action items (each
// marked as written by a model and awaiting review) and its transcript, with
// the segment a search or an action item pointed at brought into view.
import { useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { Sparkles } from 'lucide-react';
import { errorText, isInDesktopShell } from '../../bridge';
import { Card, PageFrame } from '../../components/ui/Card';
import { ModelMarkdown } from '../../components/summary/ModelMarkdown';
import { useSidebar } from '../../contexts/SidebarContext';
import { formatSearchTime } from '../../services/meetings';
import {
  getMeeting,
  getSummaryDraft,
  type DraftBlock,
  type Meeting,
  type SummaryDraftResponse,
} from '../../services/meetingDetails';

type Loaded =
  | { kind: 'loading' }
  | { kind: 'failed'; error: string }
  | { kind: 'ready'; meeting: Meeting; draft: SummaryDraftResponse | null };

function blockMarkdown(block: DraftBlock): string {
  switch (block.type) {
    case 'heading1':
      return `### ${block.content}`;
    case 'heading2':
      return `#### ${block.content}`;
    case 'bullet':
      return `- ${block.content}`;
    default:
      return block.content;
  }
}

function AwaitingReview({ approved }: { approved: boolean }) {
  return (
    <span className="inline-flex items-center gap-1 rounded-full bg-accent px-2 py-0.5 text-xs font-medium text-accent-foreground">
      <Sparkles className="h-3 w-3" aria-hidden />
      {approved ? 'AI-generated · approved' : 'AI-generated · awaiting review'}
    </span>
  );
}

function MeetingView({ meeting, draft, segment }: { meeting: Meeting; draft: SummaryDraftResponse | null; segment: string | null }) {
  const target = useRef<HTMLLIElement>(null);
  const [params] = useSearchParams();
  const jump = params.get('jump');
  useEffect(() => target.current?.scrollIntoView({ block: 'center' }), [segment, jump]);
  const approved = draft?.status === 'approved';
  const sections = draft?.draft?.sections ?? [];
  const items = (draft?.action_items ?? []).filter((i) => i.status !== 'rejected');

  return (
    <PageFrame title={meeting.title}>
      <p className="-mt-4 text-sm text-muted-foreground">
        {new Date(meeting.created_at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}
      </p>
      <Card title="Summary" testId="meeting-summary">
        {sections.length === 0 ? (
          <p className="text-sm text-muted-foreground">No summary has been drafted for this meeting yet.</p>
        ) : (
          <div className="space-y-4">
            <AwaitingReview approved={approved} />
            {sections.map((section) => (
              <section key={section.title} className="space-y-1">
                <h3 className="font-medium">{section.title}</h3>
                <ModelMarkdown text={section.blocks.map(blockMarkdown).join('\n')} />
              </section>
            ))}
          </div>
        )}
      </Card>
      {items.length > 0 && (
        <Card title="Action items" testId="meeting-action-items">
          <AwaitingReview approved={approved} />
          <ul className="mt-3 space-y-2">
            {items.map((item) => (
              <li key={item.id} className="rounded-md border p-3 text-sm">
                <p>{item.text}</p>
                {(item.assignee || item.due) && (
                  <p className="mt-1 text-xs text-muted-foreground">
                    {[item.assignee, item.due && `due ${item.due}`].filter(Boolean).join(' · ')}
                  </p>
                )}
              </li>
            ))}
          </ul>
        </Card>
      )}
      <Card title="Transcript" testId="meeting-transcript">
        <ol className="space-y-1">
          {meeting.transcripts.map((s) => {
            const here = s.id === segment;
            return (
              <li
                key={s.id}
                ref={here ? target : undefined}
                aria-current={here ? 'location' : undefined}
                className={`flex gap-3 rounded-md px-2 py-1.5 text-sm ${here ? 'bg-primary/10 ring-1 ring-primary' : ''}`}
              >
                <span className="w-14 shrink-0 tabular-nums text-muted-foreground">
                  {formatSearchTime(s.audio_start_time) ?? s.timestamp}
                </span>
                <span>{s.text}</span>
              </li>
            );
          })}
        </ol>
      </Card>
    </PageFrame>
  );
}

export default function MeetingDetailsPage() {
  const [params] = useSearchParams();
  const id = params.get('id');
  const segment = params.get('segment');
  const { setCurrentMeeting } = useSidebar();
  const [loaded, setLoaded] = useState<Loaded>({ kind: 'loading' });

  useEffect(() => {
    if (!id || !isInDesktopShell()) return;
    let live = true;
    setLoaded({ kind: 'loading' });
    Promise.all([getMeeting(id), getSummaryDraft(id).catch(() => null)]).then(
      ([meeting, draft]) => {
        if (!live) return;
        setLoaded({ kind: 'ready', meeting, draft });
        setCurrentMeeting({ id: meeting.id, title: meeting.title });
      },
      (error) => live && setLoaded({ kind: 'failed', error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [id, setCurrentMeeting]);

  if (!id) {
    return (
      <PageFrame title="Meeting details">
        <Card title="No meeting selected" description="Open a meeting from Meeting Notes in the sidebar." testId="meeting-details" />
      </PageFrame>
    );
  }
  if (loaded.kind === 'ready') return <MeetingView meeting={loaded.meeting} draft={loaded.draft} segment={segment} />;
  return (
    <PageFrame title="Meeting details">
      <Card
        title={loaded.kind === 'failed' ? 'This meeting could not be opened' : 'Opening the meeting…'}
        description={loaded.kind === 'failed' ? loaded.error : undefined}
        testId="meeting-details"
      />
    </PageFrame>
  );
}
