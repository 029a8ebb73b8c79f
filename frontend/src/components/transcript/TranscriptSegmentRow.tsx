import { memo } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { SpeakerChips } from '../speakers/SpeakerChips';
import { ConfidenceDot } from './ConfidenceDot';
import { confidencePercent, formatSegmentTime } from '../../logic/transcriptText';

export interface TranscriptSegmentRowProps {
  id: string;
  timestamp?: number;
  /** The text to show (already cleaned, or the part revealed so far). */
  text: string;
  confidence?: number;
  isStreaming: boolean;
  showConfidence: boolean;
  isHighlighted: boolean;
  onSeek?: (seconds: number) => void;
  /** Voices heard in the segment; none until speakers are identified. */
  speakers?: readonly string[];
  /** Every voice in the order it first spoke, which decides its colour. */
  speakerOrder?: readonly string[];
  /** Two voices overlap inside the segment. */
  crosstalk?: boolean;
}

const NO_ORDER: readonly string[] = [];
const timeClass = 'font-mono text-xs tabular-nums text-muted-foreground';

function TimeLabel({ timestamp, confidence, showConfidence, onSeek }: Pick<TranscriptSegmentRowProps, 'timestamp' | 'confidence' | 'showConfidence' | 'onSeek'>) {
  const label = formatSegmentTime(timestamp);
  const trigger = onSeek ? (
    <button
      type="button"
      aria-label={`Play from ${label}`}
      className={`${timeClass} rounded hover:text-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring`}
      onClick={() => onSeek(timestamp ?? 0)}
    >
      {label}
    </button>
  ) : (
    <span className={timeClass}>{label}</span>
  );
  if (!showConfidence || typeof confidence !== 'number') return trigger;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{trigger}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          side="left"
          className="z-50 flex items-center gap-2 rounded-md border bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md"
        >
          <ConfidenceDot confidence={confidence} />
          <span>{confidencePercent(confidence)}%</span>
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

/** One transcript segment; re-rendered only when its own props change. */
export const TranscriptSegmentRow = memo(function TranscriptSegmentRow(props: TranscriptSegmentRowProps) {
  const { id, text, isStreaming, isHighlighted, speakers, speakerOrder, crosstalk } = props;
  return (
    <div
      id={`segment-${id}`}
      data-testid="transcript-segment"
      data-highlighted={isHighlighted || undefined}
      className={`rounded-md px-3 py-2 transition-colors duration-500 ${
        isHighlighted ? 'bg-yellow-100 ring-2 ring-yellow-400 dark:bg-yellow-900/40' : ''
      }`}
    >
      <div className="flex gap-3">
        <div className="w-16 shrink-0 pt-0.5">
          <TimeLabel {...props} />
        </div>
        <div className="min-w-0 flex-1">
          {speakers && speakers.length > 0 && (
            <SpeakerChips speakers={speakers} order={speakerOrder ?? NO_ORDER} crosstalk={crosstalk ?? false} />
          )}
          <p
            className={`text-[15px] leading-relaxed break-words ${
              isStreaming ? 'rounded-md border border-dashed bg-muted/50 px-2 py-1' : ''
            }`}
          >
            {text}
          </p>
        </div>
      </div>
    </div>
  );
});
