// The live transcript of the running recording, kept above the pages so it
// survives navigation during a recording. Segments arrive as
// "transcript-update" events, are gathered for 10 ms so that a burst becomes
// one change of the list, and are kept in recording order; a later update
// under a sequence number already known revises that segment's text. Every
// segment is also written to the crash-recovery copy, whose meeting record
// this context creates when a recording starts and retires once the meeting
// is saved.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MutableRefObject,
  type ReactNode,
  type RefObject,
} from 'react';
import { toast } from '../components/ui/toast';
import { isInDesktopShell, type UnlistenFn } from '../bridge';
import { RecordingService, useRecordingState, type RecordingStoppedPayload } from './RecordingStateContext';
import {
  CURRENT_MEETING_KEY,
  entryFromHistory,
  entryFromUpdate,
  fallbackMeetingTitle,
  mergeEntries,
  mergeHistory,
  recoveryMeetingId,
  transcriptCopyText,
  type TranscriptEntry,
} from '../services/liveTranscript';
import { RecoveryStore } from '../services/recoveryStore';
import { getMeetingFolderPath, TranscriptService, type TranscriptUpdate } from '../services/transcripts';

export type { TranscriptEntry };

export const DEFAULT_MEETING_TITLE = '+ New Call';
export const TRANSCRIPT_DEBOUNCE_MS = 10;
export const LISTENER_FAILED = 'Failed to setup transcript listener. Check console for details.';
const BOTTOM_SLACK_PX = 10;
const FOLLOW_DELAY_MS = 150;

export interface TranscriptContextValue {
  transcripts: TranscriptEntry[];
  /** Always the latest list, also between a flush and the next render. */
  transcriptsRef: MutableRefObject<TranscriptEntry[]>;
  copyTranscript: () => Promise<void>;
  /** Moves every buffered segment into the list at once. */
  flushBuffer: () => void;
  transcriptContainerRef: RefObject<HTMLDivElement | null>;
  meetingTitle: string;
  setMeetingTitle: (title: string) => void;
  clearTranscripts: () => void;
  /** The recovery id of the running recording's copy, or null. */
  currentMeetingId: string | null;
  /**
   * Retires the recovery copy of the recording just saved: the current one
   * (or the one this window's session remembers) and, when given, the copy
   * that carries the save's completion token.
   */
  markMeetingAsSaved: (completionToken?: string | null) => Promise<void>;
}

const TranscriptContext = createContext<TranscriptContextValue | null>(null);

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function TranscriptProvider({ children }: { children: ReactNode }) {
  const { isRecording } = useRecordingState();
  const [transcripts, setTranscripts] = useState<TranscriptEntry[]>([]);
  const transcriptsRef = useRef<TranscriptEntry[]>([]);
  const [meetingTitle, setMeetingTitle] = useState(DEFAULT_MEETING_TITLE);
  const [currentMeetingId, setCurrentMeetingIdState] = useState<string | null>(null);
  const currentMeetingIdRef = useRef<string | null>(null);
  const transcriptContainerRef = useRef<HTMLDivElement | null>(null);
  const atBottom = useRef(true);

  const buffer = useRef(new Map<number, TranscriptEntry>());
  const counter = useRef(0);
  const debounce = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The recording the updates belong to: learned from the first update after
  // a start (the back end's id is random and announced nowhere else). An
  // update of any other recording is not this one's transcript.
  const recordingId = useRef<number | null>(null);
  // Writes to the recovery copy run one after another, in the order the
  // events came: the meeting record before its first segment, and a revised
  // segment after the text it revises.
  const writes = useRef<Promise<unknown>>(Promise.resolve());

  const commit = useCallback((next: TranscriptEntry[]) => {
    transcriptsRef.current = next;
    setTranscripts(next);
  }, []);

  const setCurrentMeetingId = useCallback((id: string | null) => {
    currentMeetingIdRef.current = id;
    setCurrentMeetingIdState(id);
    const store = session();
    if (id) store?.setItem(CURRENT_MEETING_KEY, id);
    else store?.removeItem(CURRENT_MEETING_KEY);
  }, []);

  const enqueueWrite = useCallback((write: () => Promise<unknown>) => {
    writes.current = writes.current.then(write).catch(() => {});
  }, []);

  const flushBuffer = useCallback(() => {
    clearTimeout(debounce.current);
    debounce.current = undefined;
    if (buffer.current.size === 0) return;
    const incoming = [...buffer.current.values()];
    buffer.current.clear();
    const next = mergeEntries(transcriptsRef.current, incoming);
    if (next !== transcriptsRef.current) commit(next);
  }, [commit]);

  const clearTranscripts = useCallback(() => commit([]), [commit]);

  // Segments. One listener for the provider's whole life: registering again
  // would leave a moment in which updates reach nobody.
  useEffect(() => {
    if (!isInDesktopShell()) return;
    let mounted = true;
    let unlisten: UnlistenFn | undefined;
    const onUpdate = (update: TranscriptUpdate) => {
      if (!mounted || !update || typeof update !== 'object') return;
      if (typeof update.recording_id === 'number') {
        if (recordingId.current === null) recordingId.current = update.recording_id;
        else if (update.recording_id !== recordingId.current) return;
      }
      const entry = entryFromUpdate(update, `${Date.now()}-${counter.current++}`);
      buffer.current.set(entry.sequence_id, entry);
      const meetingId = currentMeetingIdRef.current;
      if (meetingId) {
        enqueueWrite(async () => {
          if (currentMeetingIdRef.current === meetingId) await RecoveryStore.saveTranscript(meetingId, update);
        });
      }
      clearTimeout(debounce.current);
      debounce.current = setTimeout(flushBuffer, TRANSCRIPT_DEBOUNCE_MS);
    };
    TranscriptService.onTranscriptUpdate(onUpdate).then(
      (fn) => (mounted ? (unlisten = fn) : fn()),
      (error) => {
        console.warn('transcript-update listener', error);
        if (mounted) window.alert(LISTENER_FAILED);
      },
    );
    return () => {
      mounted = false;
      clearTimeout(debounce.current);
      unlisten?.();
    };
  }, [enqueueWrite, flushBuffer]);

  // The recovery copy's meeting record follows the recording's start and stop.
  useEffect(() => {
    if (!isInDesktopShell()) return;
    let mounted = true;
    const unlisteners: UnlistenFn[] = [];
    const keep = (registration: Promise<UnlistenFn>) =>
      registration.then(
        (fn) => (mounted ? unlisteners.push(fn) : fn()),
        () => {},
      );

    const onStarted = () => {
      if (!mounted) return;
      recordingId.current = null;
      const meetingId = recoveryMeetingId();
      const startTime = Date.now();
      setCurrentMeetingId(meetingId);
      enqueueWrite(async () => {
        try {
          await RecoveryStore.init();
        } catch {
          // Without the store this recording has no recovery copy.
          if (currentMeetingIdRef.current === meetingId) setCurrentMeetingId(null);
          return;
        }
        let title = fallbackMeetingTitle();
        try {
          const name = await RecordingService.getRecordingMeetingName();
          if (name) title = name;
        } catch {
          // The generated title stands.
        }
        await RecoveryStore.saveMeetingMetadata({
          meetingId,
          title,
          startTime,
          lastUpdated: startTime,
          transcriptCount: 0,
          savedToSQLite: false,
        });
        if (mounted) setMeetingTitle(title);
        try {
          const folder = await getMeetingFolderPath();
          if (folder) {
            const record = await RecoveryStore.getMeetingMetadata(meetingId);
            if (record) await RecoveryStore.saveMeetingMetadata({ ...record, folderPath: folder });
          }
        } catch {
          // The copy is saved without its folder.
        }
      });
    };

    const onStopped = (payload: RecordingStoppedPayload) => {
      const meetingId = currentMeetingIdRef.current;
      if (!meetingId || !payload) return;
      const folderPath = payload.folder_path || undefined;
      const completionToken = payload.completion_token || undefined;
      if (!folderPath && !completionToken) return;
      enqueueWrite(async () => {
        const record = await RecoveryStore.getMeetingMetadata(meetingId);
        if (!record) return;
        await RecoveryStore.saveMeetingMetadata({
          ...record,
          folderPath: folderPath ?? record.folderPath,
          completionToken: completionToken ?? record.completionToken,
        });
      });
    };

    RecoveryStore.init().then(
      () => RecoveryStore.purgeSavedMeetings().catch(() => 0),
      () => {},
    );
    void keep(RecordingService.onRecordingStarted(onStarted));
    void keep(RecordingService.onRecordingStopped(onStopped));
    return () => {
      mounted = false;
      for (const fn of unlisteners.splice(0)) fn();
    };
  }, [enqueueWrite, setCurrentMeetingId]);

  // A copy marked saved whose deletion failed goes at the next change of recording.
  useEffect(() => {
    if (!isInDesktopShell()) return;
    RecoveryStore.purgeSavedMeetings().catch(() => 0);
  }, [currentMeetingId]);

  // After a reload during a recording the list comes back from the back end's
  // copy, and the recovery copy this window's session was writing carries on.
  useEffect(() => {
    if (!isInDesktopShell() || !isRecording || transcriptsRef.current.length > 0) return;
    let live = true;
    (async () => {
      try {
        const history = await TranscriptService.getTranscriptHistory();
        if (live && Array.isArray(history)) commit(mergeHistory(history.map(entryFromHistory), transcriptsRef.current));
      } catch {
        // The live updates fill the list.
      }
      try {
        const name = await RecordingService.getRecordingMeetingName();
        if (live && name) setMeetingTitle(name);
      } catch {
        // The title stays.
      }
      const remembered = session()?.getItem(CURRENT_MEETING_KEY);
      if (live && remembered && currentMeetingIdRef.current === null) {
        const record = await RecoveryStore.getMeetingMetadata(remembered);
        if (live && record && !record.savedToSQLite && currentMeetingIdRef.current === null) {
          setCurrentMeetingId(remembered);
        }
      }
    })();
    return () => {
      live = false;
    };
  }, [isRecording, commit, setCurrentMeetingId]);

  // Follow the end of the live view while the user stays there.
  useEffect(() => {
    const container = transcriptContainerRef.current;
    if (!container) return;
    const onScroll = () => {
      atBottom.current = container.scrollTop + container.clientHeight >= container.scrollHeight - BOTTOM_SLACK_PX;
    };
    container.addEventListener('scroll', onScroll, { passive: true });
    return () => container.removeEventListener('scroll', onScroll);
  }, [transcripts.length > 0]);

  useEffect(() => {
    if (!atBottom.current || transcripts.length === 0) return;
    const timer = setTimeout(() => {
      const container = transcriptContainerRef.current;
      container?.scrollTo?.({ top: container.scrollHeight, behavior: 'smooth' });
    }, FOLLOW_DELAY_MS);
    return () => clearTimeout(timer);
  }, [transcripts]);

  const copyTranscript = useCallback(async () => {
    try {
      await navigator.clipboard.writeText(transcriptCopyText(transcriptsRef.current));
      toast.success('Transcript copied to clipboard');
    } catch (error) {
      toast.error('Failed to copy transcript', { description: String(error) });
    }
  }, []);

  const markMeetingAsSaved = useCallback(
    async (completionToken?: string | null) => {
      const meetingId = currentMeetingIdRef.current ?? session()?.getItem(CURRENT_MEETING_KEY) ?? null;
      // No segment is written to the copy from here on; those already queued go first.
      setCurrentMeetingId(null);
      await new Promise<void>((done) =>
        enqueueWrite(async () => {
          try {
            const ids = new Set<string>();
            if (meetingId) ids.add(meetingId);
            if (completionToken) {
              const carrier = await RecoveryStore.findMeetingByCompletionToken(completionToken);
              if (carrier) ids.add(carrier.meetingId);
            }
            for (const id of ids) {
              try {
                await RecoveryStore.markMeetingSaved(id);
              } catch {
                // Marked or not, the next purge or the recovery check settles it.
              }
            }
          } finally {
            done();
          }
        }),
      );
    },
    [enqueueWrite, setCurrentMeetingId],
  );

  const value = useMemo<TranscriptContextValue>(
    () => ({
      transcripts,
      transcriptsRef,
      copyTranscript,
      flushBuffer,
      transcriptContainerRef,
      meetingTitle,
      setMeetingTitle,
      clearTranscripts,
      currentMeetingId,
      markMeetingAsSaved,
    }),
    [transcripts, copyTranscript, flushBuffer, meetingTitle, clearTranscripts, currentMeetingId, markMeetingAsSaved],
  );

  return <TranscriptContext.Provider value={value}>{children}</TranscriptContext.Provider>;
}

export function useTranscripts(): TranscriptContextValue {
  const value = useContext(TranscriptContext);
  if (!value) throw new Error('useTranscripts must be used within a TranscriptProvider');
  return value;
}
