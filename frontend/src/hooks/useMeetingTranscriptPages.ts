// One meeting's metadata and its transcript, read 100 segments at a time: the
// first page (with the count) when the meeting opens, the next ones when the
// list nears its end, each read on from the last segment held, so a page costs
// the same at the end of a long meeting as at its start. A jump to a segment
// not loaded yet reads pages that double in size, so reaching the end of a
// meeting of 50,000 segments takes a handful of calls, not 500.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  getMeetingMetadata,
  getMeetingTranscripts,
  getMeetingTranscriptsAfter,
  type MeetingMetadata,
  type MeetingTranscriptSegment,
} from '../services/meetingTranscripts';

export const TRANSCRIPT_PAGE_SIZE = 100;
/** The largest page a jump asks for. */
export const TRANSCRIPT_FIND_PAGE_LIMIT = 12_800;

export const LOAD_DETAILS_FAILED = 'Failed to load meeting details';
export const LOAD_TRANSCRIPTS_FAILED = 'Failed to load transcripts';

const start = (s: MeetingTranscriptSegment) => s.audio_start_time ?? 0;

/** The loaded segments with a page merged in: no id twice, ordered by start in the recording. */
export function mergeSegments(
  loaded: readonly MeetingTranscriptSegment[],
  page: readonly MeetingTranscriptSegment[],
): MeetingTranscriptSegment[] {
  const seen = new Set(loaded.map((s) => s.id));
  const merged = [...loaded];
  for (const segment of page) {
    if (seen.has(segment.id)) continue;
    seen.add(segment.id);
    merged.push(segment);
  }
  return merged.sort((a, b) => start(a) - start(b));
}

interface PagesState {
  meetingId: string | null;
  metadata: MeetingMetadata | null;
  segments: MeetingTranscriptSegment[];
  totalCount: number;
  hasMore: boolean;
  isLoading: boolean;
  isLoadingMore: boolean;
  error: string | null;
}

const initial = (meetingId: string | null): PagesState => ({
  meetingId,
  metadata: null,
  segments: [],
  totalCount: 0,
  hasMore: false,
  isLoading: meetingId !== null,
  isLoadingMore: false,
  error: null,
});

export function useMeetingTranscriptPages(meetingId: string | null) {
  const [state, setState] = useState<PagesState>(() => initial(meetingId));
  // The last segment of the last page read (in the order the pages come),
  // and the size of the next page a jump asks for.
  const lastId = useRef<string | null>(null);
  const findSize = useRef(TRANSCRIPT_PAGE_SIZE);
  const loadingPage = useRef(false);
  const current = useRef(meetingId);
  current.current = meetingId;

  useEffect(() => {
    setState(initial(meetingId));
    lastId.current = null;
    findSize.current = TRANSCRIPT_PAGE_SIZE;
    loadingPage.current = false;
    if (!meetingId) return;
    let live = true;
    (async () => {
      let metadata: MeetingMetadata;
      try {
        metadata = await getMeetingMetadata(meetingId);
      } catch {
        if (live) setState((s) => ({ ...s, isLoading: false, error: LOAD_DETAILS_FAILED }));
        return;
      }
      if (!live) return;
      setState((s) => ({ ...s, metadata }));
      try {
        const page = await getMeetingTranscripts(meetingId, TRANSCRIPT_PAGE_SIZE, 0);
        if (!live) return;
        lastId.current = page.transcripts.at(-1)?.id ?? null;
        setState((s) => ({
          ...s,
          segments: mergeSegments([], page.transcripts),
          totalCount: page.total_count,
          hasMore: page.has_more,
          isLoading: false,
        }));
      } catch {
        if (live) setState((s) => ({ ...s, isLoading: false, error: LOAD_TRANSCRIPTS_FAILED }));
      }
    })();
    return () => {
      live = false;
    };
  }, [meetingId]);

  /** The next page; `toFind` when a jump looks for a segment not loaded yet. */
  const loadMore = useCallback(async (toFind = false) => {
    const id = current.current;
    const after = lastId.current;
    if (!id || !after || loadingPage.current || !state.hasMore || state.isLoading || state.meetingId !== id) return;
    loadingPage.current = true;
    let size = TRANSCRIPT_PAGE_SIZE;
    if (toFind) {
      findSize.current = Math.min(findSize.current * 2, TRANSCRIPT_FIND_PAGE_LIMIT);
      size = findSize.current;
    } else {
      findSize.current = TRANSCRIPT_PAGE_SIZE;
    }
    setState((s) => ({ ...s, isLoadingMore: true }));
    try {
      const page = await getMeetingTranscriptsAfter(id, after, size);
      if (current.current !== id) return;
      lastId.current = page.transcripts.at(-1)?.id ?? after;
      setState((s) => ({
        ...s,
        segments: mergeSegments(s.segments, page.transcripts),
        hasMore: page.has_more && page.transcripts.length > 0,
        isLoadingMore: false,
      }));
    } catch {
      if (current.current === id) setState((s) => ({ ...s, isLoadingMore: false, error: LOAD_TRANSCRIPTS_FAILED }));
    } finally {
      if (current.current === id) loadingPage.current = false;
    }
  }, [state.hasMore, state.isLoading, state.meetingId]);

  const fresh = state.meetingId === meetingId;
  return {
    metadata: fresh ? state.metadata : null,
    segments: fresh ? state.segments : [],
    totalCount: fresh ? state.totalCount : 0,
    hasMore: fresh && state.hasMore,
    isLoading: fresh ? state.isLoading : meetingId !== null,
    isLoadingMore: fresh && state.isLoadingMore,
    error: fresh ? state.error : null,
    loadMore,
  };
}
