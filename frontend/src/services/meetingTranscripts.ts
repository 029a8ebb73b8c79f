// A saved meeting's metadata and its transcript, read in pages or whole, and
// the timestamp label a segment is cited by in copies, summaries and exports.
import { invoke } from '../bridge';

export interface MeetingMetadata {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  folder_path?: string | null;
}

/** One stored transcript segment. */
export interface MeetingTranscriptSegment {
  id: string;
  text: string;
  /** Display time of the segment. */
  timestamp: string;
  /** Seconds from the start of the recording. */
  audio_start_time?: number | null;
  audio_end_time?: number | null;
  duration?: number | null;
}

export interface MeetingTranscriptPage {
  transcripts: MeetingTranscriptSegment[];
  total_count: number;
  has_more: boolean;
}

export const getMeetingMetadata = (meetingId: string) =>
  invoke<MeetingMetadata>('api_get_meeting_metadata', { meetingId });

export const getMeetingTranscripts = (meetingId: string, limit: number, offset: number) =>
  invoke<MeetingTranscriptPage>('api_get_meeting_transcripts', { meetingId, limit, offset });

/** A page read on from a segment; it carries no count (the first page does). */
export interface MeetingTranscriptPageAfter {
  transcripts: MeetingTranscriptSegment[];
  has_more: boolean;
}

/** The page after the segment `afterId`: as cheap at the end of a long meeting as at its start. */
export const getMeetingTranscriptsAfter = (meetingId: string, afterId: string, limit: number) =>
  invoke<MeetingTranscriptPageAfter>('api_get_meeting_transcripts', { meetingId, limit, offset: 0, after: afterId });

/** Every segment of a meeting: one call to learn the count, one to read them all. */
export async function fetchAllMeetingTranscripts(meetingId: string): Promise<MeetingTranscriptSegment[]> {
  const first = await getMeetingTranscripts(meetingId, 1, 0);
  if (!first.total_count) return [];
  return (await getMeetingTranscripts(meetingId, first.total_count, 0)).transcripts;
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/**
 * The label a segment is cited by: "[mm:ss]" from its start in the recording
 * (minutes are not folded into hours: 3725 s is [62:05]), or its own display
 * time when it has no start.
 */
export function formatSourceTimestamp(audioStartTime: number | null | undefined, timestamp: string): string {
  if (audioStartTime == null || !Number.isFinite(audioStartTime)) return timestamp;
  const s = Math.floor(audioStartTime);
  return `[${twoDigits(Math.floor(s / 60))}:${twoDigits(s % 60)}]`;
}

/** Segment id → its citation label. */
export function buildSourceTimestampIndex(segments: readonly MeetingTranscriptSegment[]): Map<string, string> {
  return new Map(segments.map((s) => [s.id, formatSourceTimestamp(s.audio_start_time, s.timestamp)]));
}
