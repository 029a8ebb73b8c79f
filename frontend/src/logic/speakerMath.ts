// How stored speaker turns (milliseconds) map onto transcript segments
// (seconds), how long each voice spoke, and the colour a voice is drawn in.
import type { SpeakerTurn } from '../services/diarization';

/** A transcript segment's span in seconds; either end may be unknown. */
export interface SegmentSpan {
  start?: number | null;
  end?: number | null;
}

export interface TalkTimeRow {
  label: string;
  /** Speaking time in milliseconds (overlapping turns of one voice count once). */
  ms: number;
  /** Share of all speech, 0 to 1; the shares add up to 1. */
  shareOfSpeech: number;
}

/** A segment needs at most this much overlap with a turn to carry its label. */
const MAX_MIN_OVERLAP_MS = 250;
/** ...and at most this share of its own length, so short segments still get labels. */
const MIN_OVERLAP_SHARE = 0.15;
/** Two voices must overlap this long before the row says they talked at once. */
const CROSSTALK_MS = 100;

function segmentMs(segment: SegmentSpan): [number, number] | null {
  if (segment.start == null || segment.end == null) return null;
  const start = Math.round(segment.start * 1000);
  const end = Math.round(segment.end * 1000);
  if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start) return null;
  return [start, end];
}

/** The labels speaking in the segment, in the order they started. */
export function speakersForSegment(segment: SegmentSpan, turns: readonly SpeakerTurn[]): string[] {
  const span = segmentMs(segment);
  if (!span) return [];
  const [start, end] = span;
  const minOverlap = Math.min(MAX_MIN_OVERLAP_MS, MIN_OVERLAP_SHARE * (end - start));
  const earliest = new Map<string, number>();
  for (const turn of turns) {
    const overlap = Math.min(end, turn.end_ms) - Math.max(start, turn.start_ms);
    if (overlap <= 0 || overlap < minOverlap) continue;
    const known = earliest.get(turn.speaker_label);
    if (known === undefined || turn.start_ms < known) earliest.set(turn.speaker_label, turn.start_ms);
  }
  return [...earliest].sort((a, b) => a[1] - b[1]).map(([label]) => label);
}

/** Whether two different voices overlap inside the segment for long enough to notice. */
export function hasCrosstalk(segment: SegmentSpan, turns: readonly SpeakerTurn[]): boolean {
  const span = segmentMs(segment);
  if (!span) return false;
  const [start, end] = span;
  const clipped: { label: string; start: number; end: number }[] = [];
  for (const turn of turns) {
    const s = Math.max(start, turn.start_ms);
    const e = Math.min(end, turn.end_ms);
    if (e > s) clipped.push({ label: turn.speaker_label, start: s, end: e });
  }
  for (let i = 0; i < clipped.length; i++) {
    for (let j = i + 1; j < clipped.length; j++) {
      const a = clipped[i];
      const b = clipped[j];
      if (a.label !== b.label && Math.min(a.end, b.end) - Math.max(a.start, b.start) >= CROSSTALK_MS) return true;
    }
  }
  return false;
}

/**
 * Each voice's speaking time, in the order the voices first spoke (ties by
 * label). A voice's time is the union of its turns, so a voice is never
 * counted twice for the same moment.
 */
export function speakerTalkTime(turns: readonly SpeakerTurn[]): TalkTimeRow[] {
  const byLabel = new Map<string, { first: number; spans: [number, number][] }>();
  for (const turn of turns) {
    if (!(turn.end_ms > turn.start_ms)) continue;
    const entry = byLabel.get(turn.speaker_label);
    if (entry) {
      entry.first = Math.min(entry.first, turn.start_ms);
      entry.spans.push([turn.start_ms, turn.end_ms]);
    } else {
      byLabel.set(turn.speaker_label, { first: turn.start_ms, spans: [[turn.start_ms, turn.end_ms]] });
    }
  }
  const rows = [...byLabel].map(([label, { first, spans }]) => ({ label, first, ms: unionLength(spans) }));
  rows.sort((a, b) => a.first - b.first || a.label.localeCompare(b.label));
  const total = rows.reduce((sum, row) => sum + row.ms, 0);
  return rows.map(({ label, ms }) => ({ label, ms, shareOfSpeech: total > 0 ? ms / total : 0 }));
}

function unionLength(spans: [number, number][]): number {
  spans.sort((a, b) => a[0] - b[0]);
  let length = 0;
  let [currentStart, currentEnd] = spans[0];
  for (const [start, end] of spans.slice(1)) {
    if (start > currentEnd) {
      length += currentEnd - currentStart;
      currentStart = start;
      currentEnd = end;
    } else if (end > currentEnd) {
      currentEnd = end; // overlapping and touching spans merge
    }
  }
  return length + (currentEnd - currentStart);
}

/**
 * A lookup of the turns that overlap a segment, for long transcripts: a
 * binary search over the turns by start instead of a walk over all of them.
 * Answers the same turns, in their given order, that the functions above
 * would find by themselves.
 */
export function turnLookup(turns: readonly SpeakerTurn[]): (segment: SegmentSpan) => SpeakerTurn[] {
  const byStart = turns.map((turn, index) => ({ turn, index })).sort((a, b) => a.turn.start_ms - b.turn.start_ms);
  // The furthest end among the first i + 1 turns: once it is before the segment, no earlier turn reaches it.
  const reach: number[] = [];
  for (const { turn } of byStart) reach.push(Math.max(reach.length ? reach[reach.length - 1] : -Infinity, turn.end_ms));
  return (segment) => {
    const span = segmentMs(segment);
    if (!span) return [];
    const [start, end] = span;
    let lo = 0;
    let hi = byStart.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (byStart[mid].turn.start_ms < end) lo = mid + 1;
      else hi = mid;
    }
    const found: { turn: SpeakerTurn; index: number }[] = [];
    for (let i = lo - 1; i >= 0 && reach[i] > start; i--) {
      if (byStart[i].turn.end_ms > start) found.push(byStart[i]);
    }
    return found.sort((a, b) => a.index - b.index).map((f) => f.turn);
  };
}

/** The number of distinct voices over all turns. */
export function countVoices(turns: readonly SpeakerTurn[]): number {
  return new Set(turns.map((t) => t.speaker_label)).size;
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** A duration as m:SS, or h:MM:SS from an hour on. */
export function formatSpeakingTime(ms: number): string {
  const seconds = Number.isFinite(ms) ? Math.floor(Math.max(0, ms) / 1000) : 0;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  return hours > 0 ? `${hours}:${twoDigits(minutes)}:${twoDigits(rest)}` : `${minutes}:${twoDigits(rest)}`;
}

// --- Colours ---------------------------------------------------------------------

/** CSS colours of one voice in one theme. */
export interface SpeakerColor {
  dot: string;
  /** The dot's hue, partly transparent, for talk-time bars. */
  bar: string;
  /** Text in the voice's hue; at least 4.5:1 against the theme's surfaces. */
  text: string;
}

interface Hue {
  dot: string;
  darkDot: string;
  text: string;
  darkText: string;
}

// Sky, violet, amber, teal, pink, lime. Text takes a deep shade in the light
// theme and a pale one in the dark theme; amber and lime are light hues, so
// they need a shade deeper than the others to stay readable on white and on
// a highlighted (yellow) row.
const PALETTE: readonly Hue[] = [
  { dot: '#0ea5e9', darkDot: '#38bdf8', text: '#0369a1', darkText: '#7dd3fc' },
  { dot: '#8b5cf6', darkDot: '#a78bfa', text: '#6d28d9', darkText: '#c4b5fd' },
  { dot: '#f59e0b', darkDot: '#fbbf24', text: '#92400e', darkText: '#fcd34d' },
  { dot: '#14b8a6', darkDot: '#2dd4bf', text: '#0f766e', darkText: '#5eead4' },
  { dot: '#ec4899', darkDot: '#f472b6', text: '#be185d', darkText: '#f9a8d4' },
  { dot: '#84cc16', darkDot: '#a3e635', text: '#3f6212', darkText: '#bef264' },
];

// The muted grey of secondary text in each theme (the --muted-foreground token).
const GREY_LIGHT = '#6c6c75';
const GREY_DARK = '#94a3b8';

const BAR_ALPHA = 'b3'; // 70 %
const GREY_BAR_ALPHA = '99'; // 60 %

/**
 * The colours of a voice: its hue by its place in the speaker order, grey
 * for a voice outside the order or beyond the sixth.
 */
export function speakerColor(label: string, order: readonly string[], dark = false): SpeakerColor {
  const hue = PALETTE[order.indexOf(label)];
  if (!hue) {
    const grey = dark ? GREY_DARK : GREY_LIGHT;
    return { dot: grey, bar: grey + GREY_BAR_ALPHA, text: grey };
  }
  const dot = dark ? hue.darkDot : hue.dot;
  return { dot, bar: dot + BAR_ALPHA, text: dark ? hue.darkText : hue.text };
}
