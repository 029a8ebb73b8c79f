// The live transcript's list: how segments from "transcript-update" and from
// the back end's history become one ordered list without duplicates, and how
// the list is copied as text. Pure functions; the transcript context holds the
// state.
import type { TranscriptHistorySegment, TranscriptUpdate } from './transcripts';

/** One live segment of the running recording. */
export interface TranscriptEntry {
  /** "<ms at receipt>-<n>" for a live segment; the back end's id for one restored from its history. */
  id: string;
  text: string;
  timestamp: string;
  sequence_id: number;
  chunk_start_time: number;
  is_partial: boolean;
  confidence: number;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
}

export function entryFromUpdate(update: TranscriptUpdate, id: string): TranscriptEntry {
  return {
    id,
    text: update.text,
    timestamp: update.timestamp,
    sequence_id: update.sequence_id,
    chunk_start_time: update.chunk_start_time,
    is_partial: update.is_partial,
    confidence: update.confidence,
    audio_start_time: update.audio_start_time,
    audio_end_time: update.audio_end_time,
    duration: update.duration,
  };
}

export function entryFromHistory(segment: TranscriptHistorySegment): TranscriptEntry {
  return {
    id: segment.id,
    text: segment.text,
    timestamp: segment.display_time,
    sequence_id: segment.sequence_id,
    chunk_start_time: segment.audio_start_time,
    is_partial: false,
    confidence: segment.confidence,
    audio_start_time: segment.audio_start_time,
    audio_end_time: segment.audio_end_time,
    duration: segment.duration,
  };
}

const position = (e: TranscriptEntry) => [e.chunk_start_time ?? 0, e.sequence_id ?? 0] as const;

/** Recording order: by the chunk's start in the recording, then by sequence number. */
export function compareEntries(a: TranscriptEntry, b: TranscriptEntry): number {
  const [ca, sa] = position(a);
  const [cb, sb] = position(b);
  return ca - cb || sa - sb;
}

const hasSequence = (e: TranscriptEntry) => typeof e.sequence_id === 'number' && Number.isFinite(e.sequence_id);

/**
 * The list with the buffered entries applied: a new sequence number is added,
 * a known one is revised in place (the back end sends a later, better text for
 * a segment under the same number; the row keeps its id so the view does not
 * redraw it as a new row). Returns the same list when nothing applies.
 */
export function mergeEntries(list: readonly TranscriptEntry[], incoming: readonly TranscriptEntry[]): TranscriptEntry[] {
  const usable = incoming.filter(hasSequence);
  if (usable.length === 0) return list as TranscriptEntry[];
  const bySequence = new Map(list.map((e, i) => [e.sequence_id, i]));
  const next = [...list];
  for (const entry of usable) {
    const at = bySequence.get(entry.sequence_id);
    if (at === undefined) {
      bySequence.set(entry.sequence_id, next.length);
      next.push(entry);
    } else {
      next[at] = { ...entry, id: next[at].id };
    }
  }
  return next.sort(compareEntries);
}

/**
 * The back end's history joined with what the page heard live: the history is
 * the back end's copy and wins for every number it has; a live entry it does
 * not have yet (heard while the history was on its way) is kept.
 */
export function mergeHistory(history: readonly TranscriptEntry[], live: readonly TranscriptEntry[]): TranscriptEntry[] {
  const known = new Set(history.map((e) => e.sequence_id));
  return [...history, ...live.filter((e) => !known.has(e.sequence_id))].sort(compareEntries);
}

const two = (n: number) => String(n).padStart(2, '0');

/** "[MM:SS] text"; minutes are not folded into hours; "[--:--]" without a start time. */
export function copyLine(entry: Pick<TranscriptEntry, 'audio_start_time' | 'text'>): string {
  const start = entry.audio_start_time;
  if (typeof start !== 'number' || !Number.isFinite(start)) return `[--:--] ${entry.text}`;
  const whole = Math.floor(start);
  return `[${two(Math.floor(whole / 60))}:${two(whole % 60)}] ${entry.text}`;
}

export function transcriptCopyText(entries: readonly TranscriptEntry[]): string {
  return entries.map(copyLine).join('\n');
}

/** The title of a recording the back end gave no name: "Meeting 2026-03-14_09-05-00" (UTC). */
export function fallbackMeetingTitle(now: Date = new Date()): string {
  return `Meeting ${now.toISOString().slice(0, 19).replace('T', '_').replaceAll(':', '-')}`;
}

/** The recovery id of a recording started at `nowMs`. */
export const recoveryMeetingId = (nowMs: number = Date.now()) => `meeting-${nowMs}`;

/** Session storage key of the running recording's recovery id. */
export const CURRENT_MEETING_KEY = 'indexeddb_current_meeting_id';
