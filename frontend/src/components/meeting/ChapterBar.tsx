// A row of the recording's chapters; choosing one jumps the transcript and the
// player to it.
import { Tooltip } from '../ui/tooltipParts';
import { focusRing } from '../ui/styles';
import { formatChapterTime, type MeetingChapter } from '../../logic/chapters';

export interface ChapterBarProps {
  chapters: readonly MeetingChapter[];
  onChoose: (chapter: MeetingChapter) => void;
}

/** Recordings shorter than this are overseen at a glance; chapters would only clutter them. */
const MIN_RECORDING_SECONDS = 120;

export function ChapterBar({ chapters, onChoose }: ChapterBarProps) {
  const latestEnd = chapters.reduce((latest, c) => Math.max(latest, c.end), 0);
  if (chapters.length === 0 || latestEnd < MIN_RECORDING_SECONDS) return null;

  return (
    <div className="flex items-center gap-3 px-6 pb-3">
      <span className="shrink-0 text-xs font-medium tracking-wide text-muted-foreground uppercase">Chapters</span>
      <ul aria-label="Meeting chapters" className="custom-scrollbar flex min-w-0 flex-1 gap-2 overflow-x-auto py-1">
        {chapters.map((chapter) => {
          const time = formatChapterTime(chapter.start);
          return (
            <li key={`${chapter.start}-${chapter.targetSegmentId}`} className="shrink-0">
              <Tooltip.Root>
                <Tooltip.Trigger asChild>
                  <button
                    type="button"
                    onClick={() => onChoose(chapter)}
                    className={`group flex max-w-64 items-center gap-2 rounded-full border bg-card px-3 py-1 text-sm text-card-foreground hover:bg-accent hover:text-accent-foreground ${focusRing}`}
                  >
                    <span className="font-mono text-xs text-muted-foreground tabular-nums group-hover:text-accent-foreground">{time}</span>
                    <span className="truncate">{chapter.label}</span>
                  </button>
                </Tooltip.Trigger>
                <Tooltip.Portal>
                  <Tooltip.Content sideOffset={6} className="z-50 max-w-80 rounded-md bg-foreground px-2 py-1 text-xs text-background">
                    {`${time} — ${chapter.label}`}
                  </Tooltip.Content>
                </Tooltip.Portal>
              </Tooltip.Root>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
