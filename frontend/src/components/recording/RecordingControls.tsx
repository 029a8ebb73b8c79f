// The home page's control bar: start, pause or resume, stop, and decorative
// level bars. A failed start from the button leaves a notice under the bar
// that says what to check.
import { useEffect, useRef, useState, type ReactElement, type ReactNode } from 'react';
import { Loader2, Mic, Pause, Play, Square, X } from 'lucide-react';
import { toast } from '../ui/toast';
import { errorText, listenWhileMounted, resolveDirectory } from '../../bridge';
import { RecordingService } from '../../contexts/RecordingStateContext';
import { Analytics } from '../../services/analytics';
import { pauseRecording, recordingStopped, resumeRecording, stopRecording } from '../../services/recording';
import { classifyStartFailure, stopSavePath, type StartFailure } from '../../logic/recordingStartSequence';
import { Hint } from '../ui/tooltip';

export const LEVEL_BAR_INTERVAL_MS = 300;
const RESTING_HEIGHTS = ['58%', '76%', '58%'];

export interface RecordingControlsProps {
  isRecording: boolean;
  isPaused: boolean;
  /** Set by the save pipeline while it runs. */
  isRecordingDisabled: boolean;
  /** The status is "processing". */
  isProcessing: boolean;
  /** The start sequence; rejects with the error text when the start failed. */
  onStart: () => Promise<void>;
  /** The save pipeline: true after a completed stop, false after a failed one. */
  handleRecordingStop: (ok: boolean) => Promise<void> | void;
  /** Moves the status to "stopping" (true) or back to "idle" (false). */
  setIsStopping: (stopping: boolean) => void;
}

function WithTooltip({ label, children }: { label: string; children: ReactElement }) {
  return <Hint label={label}>{children}</Hint>;
}

function LevelBars({ moving, paused, heights }: { moving: boolean; paused: boolean; heights: string[] }) {
  return (
    <div aria-hidden className="flex h-8 items-center gap-1">
      {heights.map((height, i) => (
        <span
          key={i}
          className={`w-1 rounded-full transition-[height] duration-300 ${paused ? 'bg-orange-500 opacity-60' : 'bg-red-600'}`}
          style={{ height: moving ? height : '4px' }}
        />
      ))}
    </div>
  );
}

const roundButton =
  'flex size-11 items-center justify-center rounded-full focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:cursor-not-allowed disabled:opacity-50';

export function RecordingControls({
  isRecording,
  isPaused,
  isRecordingDisabled,
  isProcessing,
  onStart,
  handleRecordingStop,
  setIsStopping,
}: RecordingControlsProps) {
  const [stopInFlight, setStopInFlight] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [pausing, setPausing] = useState(false);
  const [resuming, setResuming] = useState(false);
  const [failure, setFailure] = useState<StartFailure | null>(null);
  const [heights, setHeights] = useState(RESTING_HEIGHTS);
  const latestStop = useRef(handleRecordingStop);
  latestStop.current = handleRecordingStop;

  const moving = isRecording && !isPaused;
  useEffect(() => {
    if (!moving) return;
    const timer = setInterval(
      () => setHeights(RESTING_HEIGHTS.map(() => `${10 + Math.round(Math.random() * 20)}px`)),
      LEVEL_BAR_INTERVAL_MS,
    );
    return () => clearInterval(timer);
  }, [moving]);

  useEffect(() => {
    RecordingService.isRecording().catch(() =>
      toast.error('Failed to initialize recording. Please check the console for details.'),
    );
    // A transcription failure ends this page's recording: the status becomes
    // "error", while the back end may go on recording until it is stopped.
    return listenWhileMounted('transcription-error', () => {
      void Analytics.track('transcription_error');
      setStopInFlight(false);
      void latestStop.current(false);
    });
  }, []);

  const start = async () => {
    void Analytics.trackButtonClick('start_recording', 'recording_controls');
    try {
      await onStart();
      setFailure(null);
    } catch (error) {
      setFailure(classifyStartFailure(errorText(error)));
    }
  };

  const stop = async () => {
    if (!isRecording || stopInFlight) return;
    void Analytics.trackButtonClick('stop_recording', 'recording_controls');
    setIsStopping(true);
    setStopping(true);
    setStopInFlight(true);
    try {
      // A stop that lost some audio has still ended the recording: its meeting
      // is saved with what was kept, and the save says what was lost.
      const stopped = await stopRecording(stopSavePath(await resolveDirectory('appData'), new Date()));
      if (recordingStopped(stopped)) {
        void Analytics.track('transcription_success');
        await handleRecordingStop(true);
      }
    } catch (error) {
      if (!errorText(error).includes('No recording in progress')) await handleRecordingStop(false);
    } finally {
      setStopping(false);
      setStopInFlight(false);
    }
  };

  const pause = async () => {
    if (!isRecording || isPaused || pausing) return;
    void Analytics.trackButtonClick('pause_recording', 'recording_controls');
    setPausing(true);
    try {
      await pauseRecording();
    } catch {
      toast.error('Failed to pause recording. Please check the console for details.');
    } finally {
      setPausing(false);
    }
  };

  const resume = async () => {
    if (!isRecording || !isPaused || resuming) return;
    void Analytics.trackButtonClick('resume_recording', 'recording_controls');
    setResuming(true);
    try {
      await resumeRecording();
    } catch {
      toast.error('Failed to resume recording. Please check the console for details.');
    } finally {
      setResuming(false);
    }
  };

  const busy = pausing || resuming || stopInFlight;

  let bar: ReactNode;
  if (stopInFlight && !isProcessing) {
    bar = (
      <div role="status" className="flex items-center gap-2 px-2 text-sm">
        <Loader2 aria-hidden className="size-4 animate-spin" />
        Processing recording...
      </div>
    );
  } else if (!isRecording) {
    bar = (
      <>
        <WithTooltip label="Start recording">
          <button
            type="button"
            aria-label="Start recording"
            disabled={stopInFlight || isRecordingDisabled}
            onClick={() => void start()}
            className={`${roundButton} bg-red-700 text-white hover:bg-red-800`}
          >
            <Mic aria-hidden className="size-5" />
          </button>
        </WithTooltip>
        <LevelBars moving={false} paused={false} heights={heights} />
      </>
    );
  } else {
    bar = (
      <>
        <div className="relative">
          {(pausing || resuming) && (
            <span className="absolute -top-5 left-1/2 -translate-x-1/2 whitespace-nowrap text-xs text-muted-foreground">
              {pausing ? 'Pausing...' : 'Resuming...'}
            </span>
          )}
          <WithTooltip label={isPaused ? 'Resume recording' : 'Pause recording'}>
            <button
              type="button"
              aria-label={isPaused ? 'Resume recording' : 'Pause recording'}
              disabled={busy}
              onClick={() => void (isPaused ? resume() : pause())}
              className={`${roundButton} border bg-background text-foreground hover:bg-accent hover:text-accent-foreground`}
            >
              {isPaused ? <Play aria-hidden className="size-5" /> : <Pause aria-hidden className="size-5" />}
            </button>
          </WithTooltip>
        </div>
        <div className="relative">
          {stopping && (
            <span className="absolute -top-5 left-1/2 -translate-x-1/2 whitespace-nowrap text-xs text-muted-foreground">
              Stopping...
            </span>
          )}
          <WithTooltip label="Stop recording">
            <button
              type="button"
              aria-label="Stop recording"
              disabled={busy}
              onClick={() => void stop()}
              className={`${roundButton} bg-red-700 text-white hover:bg-red-800`}
            >
              <Square aria-hidden className="size-4 fill-current" />
            </button>
          </WithTooltip>
        </div>
        <LevelBars moving={moving} paused={isPaused} heights={heights} />
      </>
    );
  }

  return (
    <div className="flex flex-col items-center gap-2">
      <div
        role="group"
        aria-label="Recording controls"
        className="flex items-center gap-3 rounded-full border bg-card px-4 py-2 shadow-lg"
      >
        {bar}
      </div>
      {failure && <StartFailureNotice failure={failure} onClose={() => setFailure(null)} />}
    </div>
  );
}

function StartFailureNotice({ failure, onClose }: { failure: StartFailure; onClose: () => void }) {
  const [first, ...rest] = failure.message.split('\n');
  return (
    <div
      role="alert"
      className="relative w-[min(28rem,calc(100vw-2rem))] rounded-lg border border-red-300 bg-red-50 p-4 pr-10 text-sm text-red-950 dark:border-red-800 dark:bg-red-950 dark:text-red-100"
    >
      <p className="font-semibold">{failure.title}</p>
      <p className="mt-1">{first}</p>
      {rest.map((line) => (
        <p key={line} className="pl-4">
          {line}
        </p>
      ))}
      <button
        type="button"
        aria-label="Close alert"
        onClick={onClose}
        className="absolute right-2 top-2 rounded p-1 hover:bg-red-100 focus-visible:outline-2 focus-visible:outline-ring dark:hover:bg-red-900"
      >
        <X aria-hidden className="size-4" />
      </button>
    </div>
  );
}
