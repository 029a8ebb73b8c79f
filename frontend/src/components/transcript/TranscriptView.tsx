// The one list of transcript segments: a running recording's live segments on
// the home page, a saved transcript loaded in pages on the meeting page. It
// only displays; the caller owns the segments and every flag. From 10
// segments on only the rows in view are rendered, so a transcript of tens of
// thousands of segments opens and scrolls like a short one.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Loader2 } from 'lucide-react';
import { RecordingStatusBadge } from './RecordingStatusBadge';
import { TranscriptSegmentRow } from './TranscriptSegmentRow';
import { cleanFillerWords, revealStep } from '../../logic/transcriptText';
import type { SpeakerTurn } from '../../services/diarization';
import { hasCrosstalk, speakersForSegment, speakerTalkTime, turnLookup } from '../../logic/speakerMath';

/** One segment as the view shows it. */
export interface ViewSegment {
  id: string;
  /** Seconds from the start of the recording. */
  timestamp?: number;
  endTime?: number;
  text: string;
  confidence?: number;
}

export interface TranscriptViewProps {
  segments: readonly ViewSegment[];
  isRecording?: boolean;
  isPaused?: boolean;
  isProcessing?: boolean;
  isStopping?: boolean;
  enableStreaming?: boolean;
  showConfidence?: boolean;
  disableAutoScroll?: boolean;
  hasMore?: boolean;
  isLoadingMore?: boolean;
  totalCount?: number;
  loadedCount?: number;
  onLoadMore?: () => void;
  scrollToSegmentId?: string | null;
  scrollNonce?: string | number;
  onRequestSegment?: (segmentId: string) => void;
  onSeekToTime?: (seconds: number) => void;
  speakerTurns?: readonly SpeakerTurn[];
}

export const VIRTUALIZE_FROM = 10;
const ESTIMATED_ROW_PX = 60;
const OVERSCAN = 10;
const NEAR_BOTTOM_PX = 100;
const LOAD_MORE_PX = 200;
const STICK_DEBOUNCE_MS = 100;
const OWN_SCROLL_MS = 150;
const HIGHLIGHT_MS = 2000;
const REVEAL_START = 5;
const REVEAL_TICK_MS = 15;

interface Reveal {
  id: string;
  full: string;
  visible: string;
}

export function TranscriptView({
  segments,
  isRecording = false,
  isPaused = false,
  isProcessing = false,
  isStopping = false,
  enableStreaming = false,
  showConfidence = true,
  disableAutoScroll = false,
  hasMore = false,
  isLoadingMore = false,
  totalCount = 0,
  loadedCount = 0,
  onLoadMore,
  scrollToSegmentId,
  scrollNonce,
  onRequestSegment,
  onSeekToTime,
  speakerTurns,
}: TranscriptViewProps) {
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const footerRef = useRef<HTMLDivElement | null>(null);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const pendingTarget = useRef<string | null>(null);
  const stickToBottom = useRef(true);
  const previousCount = useRef(segments.length);
  const ownScroll = useRef(false);
  const [reveal, setReveal] = useState<Reveal | null>(null);
  const virtualized = segments.length >= VIRTUALIZE_FROM;

  // The virtualiser's own changes re-render the list without forcing a synchronous render.
  const virtualizer = useVirtualizer({
    count: virtualized ? segments.length : 0,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    overscan: OVERSCAN,
    getItemKey: (index) => segments[index]?.id ?? index,
    useFlushSync: false,
  });

  const nearBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
  }, []);

  // --- Loading more ------------------------------------------------------------
  const mayLoadMore = hasMore && !isLoadingMore && !isRecording && segments.length > 0 && !!onLoadMore;
  const loadMore = useRef(onLoadMore);
  loadMore.current = onLoadMore;

  useEffect(() => {
    const footer = footerRef.current;
    if (!mayLoadMore || !footer || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) loadMore.current?.();
      },
      { root: scrollRef.current, rootMargin: '100px', threshold: 0 },
    );
    observer.observe(footer);
    return () => observer.disconnect();
  }, [mayLoadMore]);

  useEffect(() => {
    const el = scrollRef.current;
    if (!mayLoadMore || !el) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (el.scrollHeight - el.scrollTop - el.clientHeight <= LOAD_MORE_PX) loadMore.current?.();
      });
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [mayLoadMore]);

  // --- Jumping to a segment ----------------------------------------------------
  const highlightTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const showTarget = useCallback(
    (id: string): boolean => {
      const index = segments.findIndex((s) => s.id === id);
      if (index < 0) return false;
      if (virtualized) virtualizer.scrollToIndex(index, { align: 'center' });
      requestAnimationFrame(() => {
        document.getElementById(`segment-${id}`)?.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
        setHighlighted(id);
        clearTimeout(highlightTimer.current);
        highlightTimer.current = setTimeout(
          () => setHighlighted((current) => (current === id ? null : current)),
          HIGHLIGHT_MS,
        );
      });
      return true;
    },
    [segments, virtualized, virtualizer],
  );
  useEffect(() => () => clearTimeout(highlightTimer.current), []);

  useEffect(() => {
    if (!scrollToSegmentId) return;
    if (showTarget(scrollToSegmentId)) {
      pendingTarget.current = null;
    } else {
      pendingTarget.current = scrollToSegmentId;
      onRequestSegment?.(scrollToSegmentId);
    }
    // Only a new request (or the same one again, by its nonce) starts a jump.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollToSegmentId, scrollNonce]);

  useEffect(() => {
    const target = pendingTarget.current;
    if (!target) return;
    if (showTarget(target)) {
      pendingTarget.current = null;
    } else if (isLoadingMore) {
      // The page on its way may hold it.
    } else if (hasMore && onRequestSegment) {
      onRequestSegment(target);
    } else {
      pendingTarget.current = null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [segments, hasMore, isLoadingMore]);

  // --- Following new segments while recording ---------------------------------
  useEffect(() => {
    const el = scrollRef.current;
    if (disableAutoScroll || !el) return;
    let quiet: ReturnType<typeof setTimeout> | undefined;
    const onScroll = () => {
      if (ownScroll.current) return;
      clearTimeout(quiet);
      quiet = setTimeout(() => {
        stickToBottom.current = nearBottom();
      }, STICK_DEBOUNCE_MS);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      clearTimeout(quiet);
    };
  }, [disableAutoScroll, nearBottom]);

  useEffect(() => {
    const grew = segments.length > previousCount.current;
    previousCount.current = segments.length;
    const el = scrollRef.current;
    if (disableAutoScroll || !grew || !isRecording || isPaused || !stickToBottom.current || !el) return;
    if (!nearBottom()) return;
    ownScroll.current = true;
    const timers: ReturnType<typeof setTimeout>[] = [];
    if (virtualized) {
      virtualizer.scrollToOffset(virtualizer.getTotalSize() + 1000, { align: 'end' });
      timers.push(setTimeout(() => el.scrollTo?.({ top: el.scrollHeight }), 50));
    } else {
      el.scrollTo?.({ top: el.scrollHeight });
    }
    timers.push(setTimeout(() => (ownScroll.current = false), OWN_SCROLL_MS));
    return () => timers.forEach(clearTimeout);
  }, [segments.length, isRecording, isPaused, disableAutoScroll, virtualized, virtualizer, nearBottom]);

  // --- Streaming reveal of the newest segment ----------------------------------
  const streaming = enableStreaming && isRecording && segments.length > 0;
  const last = segments.length > 0 ? segments[segments.length - 1] : null;
  const lastText = last ? cleanFillerWords(last.text) : '';
  useEffect(() => {
    if (!streaming || !last) {
      setReveal(null);
      return;
    }
    if (lastText.length <= REVEAL_START) {
      setReveal({ id: last.id, full: lastText, visible: lastText });
      return;
    }
    setReveal({ id: last.id, full: lastText, visible: lastText.slice(0, REVEAL_START) });
    const step = revealStep(lastText.length);
    const timer = setInterval(() => {
      setReveal((current) => {
        if (!current || current.id !== last.id) return current;
        const visible = current.full.slice(0, current.visible.length + step);
        if (visible.length >= current.full.length) clearInterval(timer);
        return { ...current, visible };
      });
    }, REVEAL_TICK_MS);
    return () => clearInterval(timer);
    // A new newest segment (or its revised text) starts a new reveal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [streaming, last?.id, lastText]);

  const rowSpeakers = useRowSpeakers(segments, speakerTurns);

  const row = (segment: ViewSegment) => {
    const revealing = reveal !== null && reveal.id === segment.id && reveal.visible.length < reveal.full.length;
    return (
      <TranscriptSegmentRow
        id={segment.id}
        timestamp={segment.timestamp}
        text={revealing ? reveal!.visible : cleanFillerWords(segment.text)}
        confidence={segment.confidence}
        isStreaming={revealing}
        showConfidence={showConfidence}
        isHighlighted={highlighted === segment.id}
        onSeek={onSeekToTime}
        speakers={rowSpeakers.bySegment.get(segment.id)?.speakers}
        speakerOrder={rowSpeakers.order}
        crosstalk={rowSpeakers.bySegment.get(segment.id)?.crosstalk}
      />
    );
  };

  const empty = segments.length === 0;
  const listening = isRecording && !isStopping && !isPaused && !isProcessing && !empty;
  const showFooter = (hasMore || isLoadingMore) && !isRecording && !empty;

  return (
    <div
      ref={scrollRef}
      data-testid="transcript-view"
      className="custom-scrollbar relative h-full min-h-0 overflow-y-auto"
      aria-label="Transcript"
      role="region"
    >
      {isRecording && !isStopping && <RecordingStatusBadge isPaused={isPaused} />}

      {empty && isRecording && !isStopping && (
        <div className="flex flex-col items-center justify-center gap-2 py-16 text-center">
          <span
            aria-hidden
            className={`h-3 w-3 rounded-full ${isPaused ? 'bg-orange-500' : 'animate-pulse bg-primary'}`}
          />
          <p className="font-medium">{isPaused ? 'Recording paused' : 'Listening for speech...'}</p>
          <p className="text-sm text-muted-foreground">
            {isPaused ? 'Click resume to continue recording' : 'Speak to see live transcription'}
          </p>
        </div>
      )}
      {empty && !isRecording && (
        <div className="flex flex-col items-center justify-center gap-2 py-16 text-center">
          <p className="text-lg font-medium">Welcome to Pelko!</p>
          <p className="text-sm text-muted-foreground">Start recording to see live transcription</p>
        </div>
      )}

      {!empty && !virtualized && (
        <div className="space-y-1 px-2 py-2">
          {segments.map((segment) => (
            <div key={segment.id} className="animate-in">
              {row(segment)}
            </div>
          ))}
        </div>
      )}

      {virtualized && (
        <div className="relative px-2" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((item) => (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className="absolute left-0 top-0 w-full px-2"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {row(segments[item.index])}
            </div>
          ))}
        </div>
      )}

      {showFooter && (
        <div ref={footerRef} data-testid="transcript-footer" className="flex items-center justify-center gap-2 py-4 text-sm">
          {isLoadingMore ? (
            <>
              <Loader2 aria-hidden className="h-4 w-4 animate-spin" />
              <span>Loading more...</span>
            </>
          ) : (
            hasMore &&
            totalCount > 0 && (
              <span className="text-muted-foreground">
                Showing {loadedCount} of {totalCount} segments
              </span>
            )
          )}
        </div>
      )}

      {listening && (
        <div className="flex items-center gap-2 px-5 py-3 text-sm text-muted-foreground">
          <span aria-hidden className="h-2 w-2 animate-pulse rounded-full bg-primary" />
          Listening...
        </div>
      )}
    </div>
  );
}

interface RowSpeakers {
  start?: number;
  end?: number;
  speakers: readonly string[];
  crosstalk: boolean;
}

const NO_ORDER: readonly string[] = [];
const NO_ROW_SPEAKERS = new Map<string, RowSpeakers>();

/**
 * The voices of every row, from the meeting's speaker turns. The speaker
 * order is computed once per turn list; a row keeps the same arrays while its
 * span and the turns stay the same (also when further pages load), so the
 * memoised rows do not re-render for nothing.
 */
function useRowSpeakers(segments: readonly ViewSegment[], turns: readonly SpeakerTurn[] | undefined) {
  const order = useMemo(() => (turns?.length ? speakerTalkTime(turns).map((r) => r.label) : NO_ORDER), [turns]);
  const lookup = useMemo(() => (turns?.length ? turnLookup(turns) : null), [turns]);
  const cache = useRef<{ lookup: typeof lookup; rows: Map<string, RowSpeakers> }>({ lookup: null, rows: new Map() });
  const bySegment = useMemo(() => {
    if (!lookup) return NO_ROW_SPEAKERS;
    const previous = cache.current.lookup === lookup ? cache.current.rows : new Map<string, RowSpeakers>();
    const rows = new Map<string, RowSpeakers>();
    for (const segment of segments) {
      const known = previous.get(segment.id);
      if (known && known.start === segment.timestamp && known.end === segment.endTime) {
        rows.set(segment.id, known);
        continue;
      }
      const span = { start: segment.timestamp, end: segment.endTime };
      const touching = lookup(span);
      rows.set(segment.id, {
        start: segment.timestamp,
        end: segment.endTime,
        speakers: speakersForSegment(span, touching),
        crosstalk: hasCrosstalk(span, touching),
      });
    }
    cache.current = { lookup, rows };
    return rows;
  }, [segments, lookup]);
  return { order, bySegment };
}
