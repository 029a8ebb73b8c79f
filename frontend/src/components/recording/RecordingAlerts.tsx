// What the back end says about a recording while it runs and while it stops,
// shown over whatever page is open: its errors (a failing checkpoint, a full
// disk, a sound server that went away), and the stages of its stop with what
// is left to do and how long it has taken so far, until the meeting is saved.
// A stop can take minutes on a slow machine (the last audio is transcribed
// first); without this the window would show a recording that is not running.
import { useEffect, useState } from 'react';
import { AlertTriangle, Check, Circle, CircleCheck, Loader2, X } from 'lucide-react';
import { RecordingStatus, useRecordingState, type StopProgress } from '../../contexts/RecordingStateContext';
import { CAPTURE_BACK, isCaptureBack } from '../../services/recording';

/** The stop's steps in order: the back end's stages, then the page's save of the meeting. */
export const STOP_STEPS: readonly { stage: string; label: string }[] = [
  { stage: 'stopping_audio', label: 'Stop the audio capture' },
  { stage: 'processing_transcripts', label: 'Transcribe the last audio' },
  { stage: 'unloading_model', label: 'Unload the speech model' },
  { stage: 'finalizing', label: 'Finish the recording files' },
  { stage: 'saving', label: 'Save the meeting' },
];

/**
 * Which step runs now (its index in STOP_STEPS; STOP_STEPS.length when all
 * are done): the back end's last stage until it reports "complete", then the
 * page's save until the meeting is saved.
 */
export function currentStopStep(progress: StopProgress, status: RecordingStatus): number {
  if (status === RecordingStatus.COMPLETED) return STOP_STEPS.length;
  if (progress.stage === 'complete') return STOP_STEPS.length - 1;
  const at = STOP_STEPS.findIndex((step) => step.stage === progress.stage);
  return at < 0 ? 0 : at;
}

/** "45 s", "2 min 05 s". */
export function formatStopElapsed(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole} s`;
  return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
}

function useSecondsSince(startedAt: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  return startedAt === null ? 0 : (now - startedAt) / 1000;
}

function StopProgressCard({ progress, status }: { progress: StopProgress; status: RecordingStatus }) {
  const elapsed = useSecondsSince(progress.startedAt);
  const current = currentStopStep(progress, status);
  const left = STOP_STEPS.length - current;
  const saved = current === STOP_STEPS.length;
  return (
    <section
      aria-labelledby="stop-progress-title"
      className="w-[min(26rem,calc(100vw-2rem))] rounded-xl border bg-card p-4 text-sm text-card-foreground shadow-lg"
    >
      <h2 id="stop-progress-title" className="font-semibold">
        {saved ? 'Meeting saved' : 'Stopping the recording'}
      </h2>
      <p role="status" className="mt-0.5 text-muted-foreground">
        {saved
          ? `Done in ${formatStopElapsed(elapsed)}.`
          : `${left} of ${STOP_STEPS.length} steps left · ${formatStopElapsed(elapsed)} so far`}
      </p>
      <ol className="mt-3 space-y-1.5" aria-label="Steps of the stop">
        {STOP_STEPS.map((step, i) => {
          const state = i < current ? 'done' : i === current ? 'running' : 'to do';
          // The running step says the back end's own words when it has some of its own.
          const detail =
            state === 'running' && step.stage === 'processing_transcripts' && progress.drainSeconds !== null
              ? `running for ${formatStopElapsed(progress.drainSeconds)}`
              : null;
          return (
            <li key={step.stage} className="flex items-center gap-2" aria-label={`${step.label}: ${state}`}>
              {state === 'done' ? (
                <Check aria-hidden className="size-4 shrink-0 text-green-700 dark:text-green-400" />
              ) : state === 'running' ? (
                <Loader2 aria-hidden className="size-4 shrink-0 animate-spin text-primary" />
              ) : (
                <Circle aria-hidden className="size-4 shrink-0 text-muted-foreground" />
              )}
              <span className={state === 'to do' ? 'text-muted-foreground' : ''}>{step.label}</span>
              {detail && <span className="text-xs text-muted-foreground">({detail})</span>}
            </li>
          );
        })}
      </ol>
    </section>
  );
}

function RecordingErrorNotice({ errors, onClose }: { errors: string[]; onClose: () => void }) {
  return (
    <div
      role="alert"
      className="relative w-[min(26rem,calc(100vw-2rem))] rounded-xl border border-red-300 bg-red-50 p-4 pr-10 text-sm text-red-950 shadow-lg dark:border-red-800 dark:bg-red-950 dark:text-red-100"
    >
      <p className="flex items-center gap-2 font-semibold">
        <AlertTriangle aria-hidden className="size-4 shrink-0" />
        Problem with the recording
      </p>
      <ul className="mt-1 list-disc pl-6">
        {errors.map((error) => (
          <li key={error}>{asSentence(error)}</li>
        ))}
      </ul>
      <button
        type="button"
        aria-label="Dismiss recording problem"
        onClick={onClose}
        className="absolute right-2 top-2 rounded p-1 hover:bg-red-100 focus-visible:outline-2 focus-visible:outline-ring dark:hover:bg-red-900"
      >
        <X aria-hidden className="size-4" />
      </button>
    </div>
  );
}

/**
 * A cause as a line of its own: some of the back end's causes are written to follow a colon in
 * its logs ("the sound server is not running"), and other code matches on them as they stand.
 */
function asSentence(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** Good news about the running recording, kept apart from its problems. */
function CaptureBackNotice({ messages, onClose }: { messages: string[]; onClose: () => void }) {
  return (
    <div
      role="status"
      className="relative w-[min(26rem,calc(100vw-2rem))] rounded-xl border border-green-300 bg-green-50 p-4 pr-10 text-sm text-green-950 shadow-lg dark:border-green-800 dark:bg-green-950 dark:text-green-100"
    >
      <p className="flex items-center gap-2 font-semibold">
        <CircleCheck aria-hidden className="size-4 shrink-0" />
        {CAPTURE_BACK}
      </p>
      {messages.map((message) => (
        <p key={message} className="mt-1">
          {asSentence(message.slice(CAPTURE_BACK.length).replace(/^[:\s]+/, ''))}
        </p>
      ))}
      <button
        type="button"
        aria-label="Dismiss capture notice"
        onClick={onClose}
        className="absolute right-2 top-2 rounded p-1 hover:bg-green-100 focus-visible:outline-2 focus-visible:outline-ring dark:hover:bg-green-900"
      >
        <X aria-hidden className="size-4" />
      </button>
    </div>
  );
}

/** Mounted once by the shell, over every page of the main interface. */
export function RecordingAlerts() {
  const { recordingErrors, dismissRecordingErrors, stopProgress, status, isRecording } = useRecordingState();
  // The notices a person closed; the problems' own close clears the back end's list.
  const [closedNotices, setClosedNotices] = useState<string[]>([]);
  const live = isRecording || stopProgress !== null;
  const problems = recordingErrors.filter((message) => !isCaptureBack(message));
  const notices = recordingErrors.filter((message) => isCaptureBack(message) && !closedNotices.includes(message));
  const showErrors = problems.length > 0 && live;
  const showNotices = notices.length > 0 && live;
  if (!showErrors && !showNotices && !stopProgress) return null;
  return (
    <div className="pointer-events-none fixed right-4 top-16 z-40 flex flex-col items-end gap-2">
      {showErrors && (
        <div className="pointer-events-auto">
          <RecordingErrorNotice errors={problems} onClose={dismissRecordingErrors} />
        </div>
      )}
      {showNotices && (
        <div className="pointer-events-auto">
          <CaptureBackNotice messages={notices} onClose={() => setClosedNotices((closed) => [...closed, ...notices])} />
        </div>
      )}
      {stopProgress && (
        <div className="pointer-events-auto">
          <StopProgressCard progress={stopProgress} status={status} />
        </div>
      )}
    </div>
  );
}
