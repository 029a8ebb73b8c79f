// The top of a meeting report: the title with the meeting's date and length,
// and the figures as small cards beside it (below it on narrow windows).
import { Fragment, useMemo } from 'react';
import type { MeetingTranscriptSegment } from '../../services/meetingTranscripts';
import { formatReportDate, formatReportDuration, meetingFigures } from '../../logic/reportFigures';

export interface MeetingReportHeaderProps {
  /** The displayed title (a summary may have replaced the stored one). */
  title: string;
  createdAt: string | null | undefined;
  /** The segments loaded so far. */
  segments: readonly MeetingTranscriptSegment[];
  /** The recording's length in seconds, 0 while unknown or without a recording. */
  recordingSeconds?: number;
}

function StatCard({ label, value, detail }: { label: string; value: string; detail?: string }) {
  return (
    <div className="min-w-28 rounded-lg border bg-card px-4 py-2.5 text-card-foreground shadow-xs">
      <dt className="text-xs font-medium text-muted-foreground">{label}</dt>
      <dd className="text-lg font-semibold tabular-nums">{value}</dd>
      {detail && <dd className="text-xs text-muted-foreground tabular-nums">{detail}</dd>}
    </div>
  );
}

export function MeetingReportHeader({ title, createdAt, segments, recordingSeconds = 0 }: MeetingReportHeaderProps) {
  const figures = useMemo(() => meetingFigures(segments, recordingSeconds), [segments, recordingSeconds]);
  const duration = formatReportDuration(figures.durationSeconds);
  const date = formatReportDate(createdAt);
  const facts = [date, figures.durationSeconds > 0 ? duration : null, `${segments.length} ${segments.length === 1 ? 'segment' : 'segments'}`].filter(
    (fact): fact is string => fact !== null,
  );

  return (
    <header className="flex flex-col gap-4 px-6 pt-5 pb-4 md:flex-row md:items-end md:justify-between">
      <div className="min-w-0">
        <p className="text-xs font-medium tracking-wide text-muted-foreground uppercase">Meeting report</p>
        <h1 className="mt-1 text-2xl font-semibold break-words">{title}</h1>
        <p className="mt-1 text-sm text-muted-foreground" data-testid="meeting-report-facts">
          {facts.map((fact, i) => (
            <Fragment key={i}>
              {i > 0 && <span aria-hidden="true"> · </span>}
              <span>{fact}</span>
            </Fragment>
          ))}
        </p>
      </div>
      <dl className="flex flex-wrap gap-3 md:shrink-0 md:flex-nowrap">
        <StatCard label="Duration" value={duration} />
        <StatCard
          label="Words"
          value={figures.words.toLocaleString()}
          detail={figures.wordsPerMinute > 0 ? `~${figures.wordsPerMinute} wpm` : undefined}
        />
        <StatCard label="Segments" value={segments.length.toLocaleString()} />
      </dl>
    </header>
  );
}
