// The meeting list and the evidence search, one function a command.
import { invoke } from '../bridge';

export interface MeetingSummary {
  id: string;
  title: string;
}

/** One hit of the evidence search: the best-matching segment of one meeting. */
export interface EvidenceSearchResult {
  id: string;
  title: string;
  matchContext: string;
  timestamp: string;
  sourceChunkId: string;
  audioStartTime: number | null;
}

export async function getMeetings(): Promise<MeetingSummary[]> {
  const reply = await invoke<{ id: string; title: string }[]>('api_get_meetings');
  return (reply ?? []).map(({ id, title }) => ({ id, title }));
}

export const SearchService = {
  searchEvidence: (query: string) => invoke<EvidenceSearchResult[]>('api_search_evidence', { query }),
};

export const saveMeetingTitle = (meetingId: string, title: string) =>
  invoke<void>('api_save_meeting_title', { meetingId, title });

export const deleteMeeting = (meetingId: string) => invoke<void>('api_delete_meeting', { meetingId });

const SEARCHABLE = /[\p{L}\p{N}]{2}/u;

/** Whether a query is worth sending: two letters or digits in a row within its first 256 characters. */
export function isSearchableQuery(text: string): boolean {
  return SEARCHABLE.test(Array.from(text).slice(0, 256).join(''));
}

/** "mm:ss", or "hh:mm:ss" from an hour on; null for a missing, non-finite or negative time. */
export function formatSearchTime(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return null;
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}
