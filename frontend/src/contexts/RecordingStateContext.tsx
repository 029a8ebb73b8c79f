// One picture of the recording for every view. The back end owns the
// recording; this context only mirrors it, from one query at mount, the four
// recording events and a 500 ms refresh while a recording runs. `status`
// follows a recording through the page's own start and the stop-and-save
// pipeline, which set it through `setStatus`. The recording's errors and the
// stages of its stop come from their own events and are kept until the next
// start (the errors) or until the stop-and-save pipeline is back at rest (the
// stop's stages).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { isInDesktopShell, type UnlistenFn } from '../bridge';
import { RecordingService, type ShutdownProgressPayload } from '../services/recording';

export { RecordingService };
export type { RecordingStateReply, RecordingStoppedPayload, ShutdownProgressPayload } from '../services/recording';

/** How far the stop of a recording has come, from its first stage until the meeting is saved. */
export interface StopProgress {
  /** The back end's last stage token ("stopping_audio" … "complete"). */
  stage: string;
  /** The back end's words for it. */
  message: string;
  /** When the page heard the first stage (ms since the epoch). */
  startedAt: number;
  /** Whole seconds the transcription of the last audio has run, once the back end says. */
  drainSeconds: number | null;
}

/** The newest errors kept for the page; an error said again moves to the end. */
export const KEPT_RECORDING_ERRORS = 3;

export const RecordingStatus = {
  IDLE: 'idle',
  STARTING: 'starting',
  RECORDING: 'recording',
  STOPPING: 'stopping',
  PROCESSING_TRANSCRIPTS: 'processing',
  SAVING: 'saving',
  COMPLETED: 'completed',
  ERROR: 'error',
} as const;
export type RecordingStatus = (typeof RecordingStatus)[keyof typeof RecordingStatus];

export const RECORDING_REFRESH_MS = 500;

export interface RecordingState {
  isRecording: boolean;
  isPaused: boolean;
  /** Recording and not paused. */
  isActive: boolean;
  /** Seconds since the start, or null with no recording. */
  recordingDuration: number | null;
  /** Seconds recorded without the pauses, or null with no recording. */
  activeDuration: number | null;
  status: RecordingStatus;
}

export interface RecordingStateContextValue extends RecordingState {
  setStatus: (status: RecordingStatus) => void;
  /** The running (or just stopped) recording's errors, oldest first, each once. */
  recordingErrors: string[];
  dismissRecordingErrors: () => void;
  /** The stop under way, or null. */
  stopProgress: StopProgress | null;
  isStopping: boolean;
  isProcessing: boolean;
  isSaving: boolean;
}

export const INITIAL_RECORDING_STATE: RecordingState = {
  isRecording: false,
  isPaused: false,
  isActive: false,
  recordingDuration: null,
  activeDuration: null,
  status: RecordingStatus.IDLE,
};

/** The stages of the save pipeline that a late `recording-stopped` must not push back to "stopping". */
const SAVE_STAGES: readonly RecordingStatus[] = [
  RecordingStatus.STOPPING,
  RecordingStatus.PROCESSING_TRANSCRIPTS,
  RecordingStatus.SAVING,
];

export type RecordingEvent = 'recording-started' | 'recording-stopped' | 'recording-paused' | 'recording-resumed';

/** What one recording event does to the state; the payloads are not read. */
export function applyRecordingEvent(state: RecordingState, event: RecordingEvent): RecordingState {
  switch (event) {
    case 'recording-started':
      return { ...state, isRecording: true, isPaused: false, isActive: true, status: RecordingStatus.RECORDING };
    case 'recording-stopped':
      return {
        ...state,
        isRecording: false,
        isPaused: false,
        isActive: false,
        recordingDuration: null,
        activeDuration: null,
        status: SAVE_STAGES.includes(state.status) ? state.status : RecordingStatus.STOPPING,
      };
    case 'recording-paused':
      return { ...state, isPaused: true, isActive: false };
    case 'recording-resumed':
      return { ...state, isPaused: false, isActive: true };
  }
}

const RecordingStateContext = createContext<RecordingStateContextValue | null>(null);

/** The stop's picture after one `recording-shutdown-progress` report. */
export function applyShutdownProgress(
  previous: StopProgress | null,
  payload: ShutdownProgressPayload,
  now: number,
): StopProgress {
  return {
    stage: payload.stage,
    message: payload.message,
    startedAt: previous?.startedAt ?? now,
    drainSeconds:
      typeof payload.elapsed_seconds === 'number' ? payload.elapsed_seconds : (previous?.drainSeconds ?? null),
  };
}

export function RecordingStateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<RecordingState>(INITIAL_RECORDING_STATE);
  const [recordingErrors, setRecordingErrors] = useState<string[]>([]);
  const [stopProgress, setStopProgress] = useState<StopProgress | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let mounted = true;

    // A refresh never touches `status`; a failed query leaves the state as it was.
    const refresh = async () => {
      try {
        const reply = await RecordingService.getRecordingState();
        if (!mounted) return;
        setState((previous) => ({
          ...previous,
          isRecording: reply.is_recording,
          isPaused: reply.is_paused,
          isActive: reply.is_active,
          recordingDuration: reply.recording_duration,
          activeDuration: reply.active_duration,
        }));
      } catch {
        // Background read: the next refresh or event brings the state back.
      }
    };
    const stopTimer = () => {
      clearInterval(timer.current);
      timer.current = undefined;
    };

    const on = (event: RecordingEvent) => () => {
      if (!mounted) return;
      setState((previous) => applyRecordingEvent(previous, event));
      if (event === 'recording-started') {
        setRecordingErrors([]);
        setStopProgress(null);
        // Two starts in a row still leave one timer.
        stopTimer();
        timer.current = setInterval(() => void refresh(), RECORDING_REFRESH_MS);
      } else if (event === 'recording-stopped') {
        stopTimer();
      }
    };

    // A registration that resolves after the unmount is released at once.
    const unlisteners: UnlistenFn[] = [];
    const keep = (registration: Promise<UnlistenFn>) =>
      registration.then(
        (unlisten) => (mounted ? unlisteners.push(unlisten) : unlisten()),
        () => {},
      );
    void keep(RecordingService.onRecordingStarted(on('recording-started')));
    void keep(RecordingService.onRecordingStopped(on('recording-stopped')));
    void keep(RecordingService.onRecordingPaused(on('recording-paused')));
    void keep(RecordingService.onRecordingResumed(on('recording-resumed')));
    void keep(
      RecordingService.onRecordingError((message) => {
        if (!mounted || !message) return;
        setRecordingErrors((previous) => [...previous.filter((m) => m !== message), message].slice(-KEPT_RECORDING_ERRORS));
      }),
    );
    void keep(
      RecordingService.onShutdownProgress((payload) => {
        if (!mounted || !payload || typeof payload.stage !== 'string') return;
        setStopProgress((previous) => applyShutdownProgress(previous, payload, Date.now()));
      }),
    );
    void refresh();

    return () => {
      mounted = false;
      stopTimer();
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, []);

  // Back at rest (saved and shown, nothing to save, or failed with its own
  // notice), the stop is over.
  const setStatus = useCallback((status: RecordingStatus) => {
    setState((previous) => ({ ...previous, status }));
    if (status === RecordingStatus.IDLE || status === RecordingStatus.ERROR) setStopProgress(null);
  }, []);
  const dismissRecordingErrors = useCallback(() => setRecordingErrors([]), []);

  const value = useMemo<RecordingStateContextValue>(
    () => ({
      ...state,
      setStatus,
      recordingErrors,
      dismissRecordingErrors,
      stopProgress,
      isStopping: state.status === RecordingStatus.STOPPING,
      isProcessing: state.status === RecordingStatus.PROCESSING_TRANSCRIPTS,
      isSaving: state.status === RecordingStatus.SAVING,
    }),
    [state, setStatus, recordingErrors, dismissRecordingErrors, stopProgress],
  );

  return <RecordingStateContext.Provider value={value}>{children}</RecordingStateContext.Provider>;
}

export function useRecordingState(): RecordingStateContextValue {
  const value = useContext(RecordingStateContext);
  if (!value) throw new Error('useRecordingState must be used within a RecordingStateProvider');
  return value;
}
