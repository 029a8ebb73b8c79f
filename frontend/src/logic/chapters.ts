// Chapters of a recording: runs of speech separated by long pauses. The pause
// that separates them grows until the recording falls into a handful of
// chapters, so a short call and a long workshop both get a usable bar.
import type { MeetingTranscriptSegment } from '../services/meetingTranscripts';

export interface MeetingChapter {
  label: string;
  /** Seconds from the start of the recording. */
  start: number;
  end: number;
  /** The segment the chapter is named after, where a click jumps to. */
  targetSegmentId: string;
}

/** A pause at least this long starts a new chapter at first; short chapters are folded away below it too. */
const INITIAL_GAP_SECONDS = 45;
const GAP_GROWTH = 1.6;
const GROUPING_PASSES = 6;
const MAX_CHAPTERS = 8;
const MIN_CHAPTER_SECONDS = 45;
/** Texts this short ("Okay.", "Yes, right") say little about what a chapter is about. */
const MIN_LABEL_TEXT_LENGTH = 12;
const LABEL_WORDS = 5;
/** Fewer than this many timed segments give no meaningful chapters. */
const MIN_TIMED_SEGMENTS = 4;

interface TimedSegment {
  id: string;
  text: string;
  start: number;
  end: number;
}

const finite = (value: number | null | undefined): value is number => typeof value === 'number' && Number.isFinite(value);

function groupByPauses(segments: readonly TimedSegment[], gap: number): TimedSegment[][] {
  const groups: TimedSegment[][] = [];
  let previous: TimedSegment | undefined;
  for (const segment of segments) {
    if (!previous || segment.start - previous.end >= gap) groups.push([segment]);
    else groups[groups.length - 1].push(segment);
    previous = segment;
  }
  return groups;
}

function toChapter(group: readonly TimedSegment[]): MeetingChapter {
  const named = group.find((s) => s.text.trim().length > MIN_LABEL_TEXT_LENGTH) ?? group[0];
  const text = named.text.trim();
  return {
    label: text ? text.split(/\s+/).slice(0, LABEL_WORDS).join(' ') : 'Chapter',
    start: group[0].start,
    end: group[group.length - 1].end,
    targetSegmentId: named.id,
  };
}

export function buildChapters(segments: readonly MeetingTranscriptSegment[]): MeetingChapter[] {
  const timed: TimedSegment[] = segments
    .filter((s) => finite(s.audio_start_time) && finite(s.audio_end_time))
    .map((s) => ({ id: s.id, text: s.text ?? '', start: s.audio_start_time as number, end: s.audio_end_time as number }))
    .sort((a, b) => a.start - b.start);
  if (timed.length < MIN_TIMED_SEGMENTS) return [];

  let gap = INITIAL_GAP_SECONDS;
  let chapters: MeetingChapter[] = [];
  for (let pass = 1; pass <= GROUPING_PASSES; pass++) {
    chapters = groupByPauses(timed, gap).map(toChapter);
    if (chapters.length <= MAX_CHAPTERS) break;
    gap *= GAP_GROWTH;
  }

  // A chapter of a few sentences is noise in the bar: it belongs to what came before.
  const merged: MeetingChapter[] = [];
  for (const chapter of chapters) {
    const previous = merged[merged.length - 1];
    if (previous && chapter.end - chapter.start < MIN_CHAPTER_SECONDS) previous.end = chapter.end;
    else merged.push({ ...chapter });
  }
  return merged.length < 2 ? [] : merged.slice(0, MAX_CHAPTERS);
}

const two = (n: number) => String(n).padStart(2, '0');

/** "m:SS", or "h:MM:SS" from one hour on; "0:00" for a time that is not finite or negative. */
export function formatChapterTime(seconds: number | null | undefined): string {
  const whole = finite(seconds) && seconds >= 0 ? Math.floor(seconds) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(rest)}` : `${minutes}:${two(rest)}`;
}
