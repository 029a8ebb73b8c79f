// The meeting page's transcript side: its heading with the segment count, the
// copy and recording-folder buttons, the speakers panel, the transcript list
// (loaded in pages) and the context box the summary generation reads (the
// window's toasts are kept above it).
import { useMemo } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { toast } from '../ui/toast';
import { Copy, FileText, FolderOpen } from 'lucide-react';
import { errorText, invoke } from '../../bridge';
import { Analytics } from '../../services/analytics';
import {
  fetchAllMeetingTranscripts,
  formatSourceTimestamp,
  type MeetingTranscriptSegment,
} from '../../services/meetingTranscripts';
import { useSpeakerDiarization } from '../../hooks/useSpeakerDiarization';
import { useToastsAbove } from '../../hooks/useToastsAbove';
import { SpeakersArea } from '../speakers/SpeakersPanel';
import { TranscriptView, type ViewSegment } from '../transcript/TranscriptView';
import { focusRing } from '../ui/styles';

export const openMeetingFolder = (meetingId: string) => invoke<void>('open_meeting_folder', { meetingId });

const words = (text: string) => text.split(/\s+/).filter(Boolean).length;

/** The clipboard text of a whole transcript. */
export function transcriptCopyText(
  meetingId: string,
  title: string,
  createdAt: string,
  segments: readonly MeetingTranscriptSegment[],
): string {
  const date = new Date(createdAt);
  const day = Number.isNaN(date.getTime()) ? createdAt : date.toLocaleDateString();
  const lines = segments.map((s) => `${formatSourceTimestamp(s.audio_start_time, s.timestamp)} ${s.text}  `);
  return `# Transcript of the Meeting: ${meetingId} - ${title}\n\n## Date: ${day}\n\n${lines.join('\n')}`;
}

/** What the copy found: the segments, or why there is nothing to copy. */
class NothingToCopy extends Error {}

// The clipboard is written within the click itself, with the text still to
// come: the browser engine refuses a write that begins after an await, once
// the click's user activation is gone. The segments are fetched meanwhile.
async function copyTranscript(meetingId: string, title: string, createdAt: string) {
  let segments: MeetingTranscriptSegment[] = [];
  const text = (async () => {
    try {
      segments = await fetchAllMeetingTranscripts(meetingId);
    } catch {
      throw new NothingToCopy('Failed to fetch transcripts for copying');
    }
    if (segments.length === 0) throw new NothingToCopy('No transcripts available to copy');
    return new Blob([transcriptCopyText(meetingId, title, createdAt, segments)], { type: 'text/plain' });
  })();
  try {
    if (typeof ClipboardItem === 'function' && navigator.clipboard.write) {
      await navigator.clipboard.write([new ClipboardItem({ 'text/plain': text })]);
    } else {
      await navigator.clipboard.writeText(await (await text).text());
    }
  } catch (error) {
    const missing = await text.then(
      () => null,
      (reason: unknown) => (reason instanceof NothingToCopy ? reason.message : null),
    );
    if (missing) toast.error(missing);
    else toast.error('Failed to copy transcript', { description: errorText(error) });
    return;
  }
  toast.success('Transcript copied to clipboard');
  void Analytics.trackCopy('transcript', {
    transcript_length: segments.length,
    word_count: segments.reduce((n, s) => n + words(s.text), 0),
  });
}

async function openFolder(meetingId: string) {
  try {
    await openMeetingFolder(meetingId);
  } catch (error) {
    const text = errorText(error);
    toast.error(text || 'Failed to open recording folder');
  }
}

function ToolbarButton({
  label,
  tooltip,
  icon,
  disabled,
  onClick,
}: {
  label: string;
  tooltip: string;
  icon: React.ReactNode;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        {/* A disabled button gets no pointer events; its wrapper still shows why. */}
        <span tabIndex={disabled ? 0 : undefined} className="inline-flex rounded-md">
          <button
            type="button"
            aria-label={tooltip}
            disabled={disabled}
            onClick={onClick}
            className={`inline-flex h-8 items-center gap-1.5 rounded-md border border-input bg-background px-2.5 text-sm hover:bg-accent disabled:pointer-events-none disabled:opacity-50 ${focusRing}`}
          >
            {icon}
            <span className="hidden lg:inline">{label}</span>
          </button>
        </span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content sideOffset={4} className="z-50 rounded-md bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md">
          {tooltip}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function TranscriptToolbar({
  meetingId,
  title,
  createdAt,
  count,
}: {
  meetingId: string;
  title: string;
  createdAt: string;
  count: number;
}) {
  return (
    <div className="flex items-center gap-1.5">
      <ToolbarButton
        label="Copy"
        tooltip={count === 0 ? 'No transcript available' : 'Copy Transcript'}
        icon={<Copy className="h-4 w-4" aria-hidden />}
        disabled={count === 0}
        onClick={() => {
          void Analytics.trackButtonClick('copy_transcript', 'meeting_details');
          void copyTranscript(meetingId, title, createdAt);
        }}
      />
      <ToolbarButton
        label="Recording"
        tooltip="Open Recording Folder"
        icon={<FolderOpen className="h-4 w-4" aria-hidden />}
        onClick={() => {
          void Analytics.trackButtonClick('open_recording_folder', 'meeting_details');
          void openFolder(meetingId);
        }}
      />
    </div>
  );
}

export interface TranscriptPaneProps {
  meetingId: string;
  title: string;
  createdAt: string;
  segments: readonly MeetingTranscriptSegment[];
  totalCount: number;
  hasMore: boolean;
  isLoadingMore: boolean;
  /** The next page; `toFind` when a jump looks for a segment not loaded yet. */
  onLoadMore: (toFind?: boolean) => void;
  scrollToSegmentId: string | null;
  scrollNonce: number;
  onSeekToTime: (seconds: number) => void;
  summaryContext: string;
  onSummaryContextChange: (text: string) => void;
}

export function TranscriptPane(props: TranscriptPaneProps) {
  const { meetingId, segments, totalCount, hasMore, isLoadingMore, onLoadMore } = props;
  const diarization = useSpeakerDiarization(meetingId);
  const viewSegments = useMemo<ViewSegment[]>(
    () =>
      segments.map((s) => ({
        id: s.id,
        timestamp: s.audio_start_time ?? 0,
        endTime: s.audio_end_time ?? undefined,
        text: s.text,
      })),
    [segments],
  );
  const count = totalCount || segments.length;
  const requestSegment = () => {
    if (hasMore && !isLoadingMore) onLoadMore(true);
  };

  return (
    <section data-tour="transcript-panel" aria-labelledby="transcript-heading" className="flex h-full min-h-0 flex-col">
      <div className="flex items-center justify-between gap-2 border-b px-4 py-2">
        <div className="flex min-w-0 items-center gap-2">
          <FileText className="h-4 w-4 text-muted-foreground" aria-hidden />
          <h2 id="transcript-heading" className="font-medium">
            Transcript
          </h2>
          <span className="rounded-full bg-secondary px-2 py-0.5 text-xs tabular-nums text-secondary-foreground" data-testid="transcript-count">
            {count}
          </span>
        </div>
        <TranscriptToolbar meetingId={meetingId} title={props.title} createdAt={props.createdAt} count={count} />
      </div>
      {(diarization.state || diarization.error) && (
        // The list keeps most of the height: a long speakers note scrolls on its own.
        <div tabIndex={0} className={`max-h-[35%] shrink-0 overflow-y-auto border-b px-4 py-3 ${focusRing}`}>
          <SpeakersArea diarization={diarization} />
        </div>
      )}
      <div className="min-h-[160px] flex-1">
        <TranscriptView
          segments={viewSegments}
          speakerTurns={diarization.turns}
          isRecording={false}
          isPaused={false}
          isProcessing={false}
          isStopping={false}
          enableStreaming={false}
          showConfidence
          disableAutoScroll
          hasMore={hasMore}
          isLoadingMore={isLoadingMore}
          totalCount={totalCount}
          loadedCount={segments.length}
          onLoadMore={() => onLoadMore()}
          scrollToSegmentId={props.scrollToSegmentId}
          scrollNonce={props.scrollNonce}
          onRequestSegment={requestSegment}
          onSeekToTime={props.onSeekToTime}
        />
      </div>
      {segments.length > 0 && <SummaryContextBox value={props.summaryContext} onChange={props.onSummaryContextChange} />}
    </section>
  );
}

/** The context the summary generation reads; toasts stay clear of it while it shows. */
function SummaryContextBox({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const box = useToastsAbove<HTMLDivElement>();
  return (
    <div ref={box} className="border-t p-3">
      <textarea
        aria-label="Context for the AI summary"
        placeholder="Add context for the AI summary — people involved, meeting overview, objective…"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className={`min-h-[72px] w-full resize-y rounded-md border border-input bg-background px-3 py-2 text-sm placeholder:text-muted-foreground ${focusRing}`}
      />
    </div>
  );
}
