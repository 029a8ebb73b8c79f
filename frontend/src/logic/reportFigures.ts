// The figures a meeting report opens with, computed over the segments loaded so
// far: how long the recording runs, how much was said and how fast.
import type { MeetingTranscriptSegment } from '../services/meetingTranscripts';

export interface MeetingFigures {
  durationSeconds: number;
  words: number;
  /** Rounded to a whole number; 0 when the duration is unknown. */
  wordsPerMinute: number;
}

const finite = (value: number | null | undefined): value is number => typeof value === 'number' && Number.isFinite(value);

export function countWords(text: string): number {
  const trimmed = text.trim();
  return trimmed ? trimmed.split(/\s+/).length : 0;
}

/**
 * The recording's length is where its last segment ends; segments saved without
 * audio times only know their own durations, so those are summed instead.
 */
/**
 * The meeting's figures. Its length is the recording's when that is known
 * (`recordingSeconds` > 0): the transcript ends at its last speech, which can
 * be long before the recording does.
 */
export function meetingFigures(segments: readonly MeetingTranscriptSegment[], recordingSeconds = 0): MeetingFigures {
  let latestEnd = 0;
  let summedDurations = 0;
  let words = 0;
  for (const segment of segments) {
    if (finite(segment.audio_end_time)) latestEnd = Math.max(latestEnd, segment.audio_end_time);
    if (finite(segment.duration)) summedDurations += segment.duration;
    words += countWords(segment.text ?? '');
  }
  const durationSeconds = finite(recordingSeconds) && recordingSeconds > 0 ? recordingSeconds : latestEnd > 0 ? latestEnd : summedDurations;
  const wordsPerMinute = durationSeconds > 0 ? Math.round(words / (durationSeconds / 60)) : 0;
  return { durationSeconds, words, wordsPerMinute };
}

/** "1h 5m", "3m 7s" or "42s"; "—" when the length is unknown or under a second. */
export function formatReportDuration(seconds: number | null | undefined): string {
  if (!finite(seconds) || seconds < 1) return '—';
  const whole = Math.floor(seconds);
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${rest}s`;
  return `${rest}s`;
}

/** The meeting's date as the user's locale writes it ("Tue, 3 Mar 2026"); null when it does not parse. */
export function formatReportDate(createdAt: string | null | undefined): string | null {
  if (!createdAt) return null;
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' });
}
