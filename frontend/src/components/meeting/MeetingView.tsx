// One loaded meeting laid out as a report: header, chapters, the recording's
// player, then the transcript and the summary side by side (one at a time,
// behind two tabs, in a narrow window).
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { PanelRightClose, PanelRightOpen } from 'lucide-react';
import { Tooltip } from '../ui/tooltipParts';
import { useTour } from '../../contexts/TourContext';
import { Analytics } from '../../services/analytics';
import type { MeetingMetadata, MeetingTranscriptSegment } from '../../services/meetingTranscripts';
import type { StoredSummaryRead } from '../../services/summary';
import { SummaryPane } from '../summary/SummaryPane';
import { ChapterBar } from './ChapterBar';
import { buildChapters } from '../../logic/chapters';
import { MeetingReportHeader } from './MeetingReportHeader';
import { RecordingPlayer, type RecordingPlayerHandle } from './RecordingPlayer';
import { TranscriptPane } from './TranscriptPane';
import { focusRing } from '../ui/styles';

export interface MeetingViewProps {
  meeting: MeetingMetadata;
  segments: readonly MeetingTranscriptSegment[];
  totalCount: number;
  hasMore: boolean;
  isLoadingMore: boolean;
  onLoadMore: (toFind?: boolean) => void;
  stored: StoredSummaryRead;
  /** The segment a link asked for, and the token that makes a repeated jump fire again. */
  segment: string | null;
  jump: string | null;
  autoSummaryRequested: boolean;
  onAutoSummaryHandled: () => void;
}

type Tab = 'transcript' | 'summary';

function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          aria-label={label}
          onClick={onClick}
          className={`inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-md hover:bg-accent ${focusRing}`}
        >
          {children}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content sideOffset={4} className="z-50 rounded-md bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md">
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function MeetingView(props: MeetingViewProps) {
  const { meeting, segments } = props;
  const [title, setTitle] = useState(meeting.title || '+ New Call');
  const [summaryContext, setSummaryContext] = useState('');
  const [scrollTarget, setScrollTarget] = useState<string | null>(null);
  const [scrollNonce, setScrollNonce] = useState(0);
  const [collapsed, setCollapsed] = useState(false);
  const [tab, setTab] = useState<Tab>('transcript');
  const player = useRef<RecordingPlayerHandle>(null);
  const [recordingSeconds, setRecordingSeconds] = useState(0);

  useEffect(() => {
    void Analytics.trackPageView('meeting_details');
  }, []);

  // The product tour points at the transcript and then at the summary's first
  // block: whichever it points at must be on screen, also in a narrow window.
  const { activeAnchor } = useTour();
  useEffect(() => {
    if (activeAnchor === 'summary-approve-block') {
      setCollapsed(false);
      setTab('summary');
    } else if (activeAnchor === 'transcript-panel') {
      setTab('transcript');
    }
  }, [activeAnchor]);

  const jumpTo = useCallback((segmentId: string) => {
    setScrollTarget(segmentId);
    setScrollNonce((n) => n + 1);
    setTab('transcript');
  }, []);

  // A link's jump, and a repeated one with a fresh token.
  useEffect(() => {
    if (props.segment) jumpTo(props.segment);
    else setScrollTarget(null);
  }, [props.segment, props.jump, meeting.id, jumpTo]);

  const chapters = useMemo(() => buildChapters(segments), [segments]);
  const seek = useCallback((seconds: number) => player.current?.seekTo(seconds), []);
  const meetingForSummary = useMemo(
    () => ({ id: meeting.id, title: meeting.title, created_at: meeting.created_at }),
    [meeting.id, meeting.title, meeting.created_at],
  );

  const tabButton = (value: Tab, label: string) => (
    <button
      type="button"
      aria-pressed={tab === value}
      onClick={() => setTab(value)}
      className={`flex-1 rounded-md px-3 py-1.5 text-sm font-medium ${focusRing} ${
        tab === value ? 'bg-background text-foreground shadow-sm' : 'text-muted-foreground hover:text-foreground'
      }`}
    >
      {label}
    </button>
  );

  return (
    <div className="flex h-full min-h-0 flex-col animate-in fade-in slide-in-from-bottom-2 duration-300" data-testid="meeting-view">
      <div className="shrink-0 space-y-3 border-b px-6 pt-5 pb-3">
        <MeetingReportHeader
          title={title}
          createdAt={meeting.created_at}
          segments={segments}
          recordingSeconds={recordingSeconds}
        />
        <ChapterBar
          chapters={chapters}
          onChoose={(chapter) => {
            jumpTo(chapter.targetSegmentId);
            seek(chapter.start);
          }}
        />
        <RecordingPlayer ref={player} folderPath={meeting.folder_path} onLength={setRecordingSeconds} />
      </div>
      <div className="flex shrink-0 gap-1 border-b bg-muted p-1 md:hidden">
        {tabButton('transcript', 'Transcript')}
        {tabButton('summary', 'Summary')}
      </div>
      <div className="flex min-h-0 flex-1">
        <div className={`min-w-0 flex-1 md:block ${tab === 'transcript' ? 'block' : 'hidden'}`}>
          <TranscriptPane
            meetingId={meeting.id}
            title={title}
            createdAt={meeting.created_at}
            segments={segments}
            totalCount={props.totalCount}
            hasMore={props.hasMore}
            isLoadingMore={props.isLoadingMore}
            onLoadMore={props.onLoadMore}
            scrollToSegmentId={scrollTarget}
            scrollNonce={scrollNonce}
            onSeekToTime={seek}
            summaryContext={summaryContext}
            onSummaryContextChange={setSummaryContext}
          />
        </div>
        {collapsed ? (
          <div className="hidden shrink-0 border-l p-1 md:block">
            <IconButton label="Show summary panel" onClick={() => setCollapsed(false)}>
              <PanelRightOpen className="h-4 w-4" aria-hidden />
            </IconButton>
          </div>
        ) : null}
        <div
          className={`min-h-0 w-full border-l md:w-1/2 md:max-w-[640px] md:min-w-[340px] md:shrink-0 ${
            tab === 'summary' ? 'block' : 'hidden'
          } ${collapsed ? 'md:hidden' : 'md:block'}`}
        >
          <SummaryPane
            meeting={meetingForSummary}
            hasSegments={segments.length > 0}
            stored={props.stored}
            summaryContext={summaryContext}
            autoSummaryRequested={props.autoSummaryRequested}
            onAutoSummaryHandled={props.onAutoSummaryHandled}
            onJumpToSource={jumpTo}
            onTitleChange={setTitle}
            collapseButton={
              <span className="hidden md:inline-flex">
                <IconButton label="Collapse summary panel" onClick={() => setCollapsed(true)}>
                  <PanelRightClose className="h-4 w-4" aria-hidden />
                </IconButton>
              </span>
            }
          />
        </div>
      </div>
    </div>
  );
}
