// Turning a stopped recording into a saved meeting. The back end issues a
// one-time completion token for every stopped recording and refuses new
// recordings until the interface acknowledges it; this procedure catches the
// token, waits for transcription, saves the meeting with the token and
// acknowledges it. Two instances run it: the home page's (after its stop
// button) and the shell's (after a stop from the tray). They share one queue
// of completions and only the instance that leased an entry saves it, so a
// stop is saved once.
//
// At the first mount after the interface loads it also settles a completion
// that an earlier load left pending: a save that went through is
// acknowledged, one that did not is offered for an explicit unlock.
import { useCallback, useEffect, useRef } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from '../ui/toast';
import { errorText, isInDesktopShell } from '../../bridge';
import { RecordingService, RecordingStatus, useRecordingState } from '../../contexts/RecordingStateContext';
import { useSidebar } from '../../contexts/SidebarContext';
import { useTranscripts } from '../../contexts/TranscriptContext';
import { Analytics } from '../../services/analytics';
import { applyDefaultSummaryLanguage, detectAndSaveSummaryLanguage } from '../../services/config';
import { CURRENT_MEETING_KEY, type TranscriptEntry } from '../../services/liveTranscript';
import {
  MeetingSaveService,
  sleep,
  withRetry,
  type CompletionMetadata,
  type PendingPostProcessing,
} from '../../services/meetingSave';
import { completionQueue } from '../../services/recordingCompletionQueue';
import { TranscriptService } from '../../services/transcripts';

export const NO_COMPLETION =
  'Native recording completion authorization was not received; meeting save was not attempted.';
export const COMPLETION_MISMATCH = 'Native recording completion state did not match the queued save.';
export const TRANSCRIPTION_UNFINISHED =
  'Transcription did not complete; the meeting remains in recovery and a new recording was not started.';
export const NO_MEETING_ID = 'No meeting ID received from save operation';
export const RECOVERED_COMPLETION_MESSAGE = 'Recovered native recording completion';
/** The title of the save's toast when the stop lost some of the recording's audio. */
export const SAVED_WITH_LOSSES = 'Meeting saved, but not all of its audio';

/** The waits of the procedure, in ms. */
export const STOP_TIMING = {
  completionChecks: 50,
  completionCheckMs: 100,
  statusPollMs: 500,
  statusLimitMs: 60_000,
  /** Transcription counts as done when idle for longer than this. */
  idleAfterMs: 8_000,
  settleMs: 4_000,
  afterFlushMs: 500,
  beforeNavigateMs: 2_000,
};

type FlagSetter = (value: boolean) => void;

/** Duration, words and words per minute of a saved transcript, for the usage figures. */
export function meetingFigures(segments: readonly Pick<TranscriptEntry, 'text' | 'audio_start_time' | 'audio_end_time'>[]) {
  let duration = 0;
  if (segments.length > 0 && typeof segments[0].audio_start_time === 'number') {
    const last = segments[segments.length - 1];
    duration = last.audio_end_time ?? last.audio_start_time ?? 0;
  }
  const words = segments.reduce((sum, s) => sum + s.text.split(/\s+/).length, 0);
  return { duration, words, wordsPerMinute: duration === 0 ? 0 : words / (duration / 60) };
}

function forgetCurrentMeetingKey() {
  try {
    sessionStorage.removeItem(CURRENT_MEETING_KEY);
  } catch {
    // No session storage: nothing to forget.
  }
}

async function transcriptionFinished(): Promise<boolean> {
  let waited = 0;
  for (;;) {
    try {
      const status = await TranscriptService.getTranscriptionStatus();
      if (status.chunks_in_queue === 0 && (!status.is_processing || status.last_activity_ms > STOP_TIMING.idleAfterMs)) {
        return true;
      }
    } catch {
      return false;
    }
    if (waited >= STOP_TIMING.statusLimitMs) return false;
    await sleep(STOP_TIMING.statusPollMs);
    waited += STOP_TIMING.statusPollMs;
  }
}

export function useRecordingStop(setIsRecordingActive: FlagSetter, setIsRecordingDisabled: FlagSetter) {
  const { setStatus } = useRecordingState();
  const { flushBuffer, transcriptsRef, meetingTitle, markMeetingAsSaved, clearTranscripts } = useTranscripts();
  const { refetchMeetings, setCurrentMeeting, setIsMeetingActive } = useSidebar();
  const navigate = useNavigate();
  const busy = useRef(false);
  // The latest values for the procedure, which outlives the render that started it.
  const latest = useRef({ meetingTitle, setIsRecordingActive, setIsRecordingDisabled });
  latest.current = { meetingTitle, setIsRecordingActive, setIsRecordingDisabled };

  const setIsStopping = useCallback(
    (stopping: boolean) => setStatus(stopping ? RecordingStatus.STOPPING : RecordingStatus.IDLE),
    [setStatus],
  );

  const handleRecordingStop = useCallback(
    async (ok: boolean) => {
      const flags = latest.current;
      if (!ok) {
        flags.setIsRecordingActive(false);
        flags.setIsRecordingDisabled(false);
        setStatus(RecordingStatus.ERROR);
        return;
      }
      if (busy.current) return;
      busy.current = true;
      setStatus(RecordingStatus.STOPPING);
      flags.setIsRecordingActive(false);
      flags.setIsRecordingDisabled(true);

      let claimed: Readonly<CompletionMetadata> | null = null;
      const token = () => claimed?.completion_token ?? null;
      try {
        for (let check = 0; check < STOP_TIMING.completionChecks && !completionQueue.hasPending(); check++) {
          await sleep(STOP_TIMING.completionCheckMs);
        }
        claimed = completionQueue.claim();
        const pending = await withRetry(() => MeetingSaveService.getPendingRecordingPostProcessing());
        claimed ??= completionQueue.claim();

        if (!claimed && pending) {
          if (completionQueue.hasToken(pending.completionToken)) return; // another instance holds it
          completionQueue.publish({ message: RECOVERED_COMPLETION_MESSAGE, completion_token: pending.completionToken });
          claimed = completionQueue.claim();
        }
        if (!token()) throw new Error(NO_COMPLETION);
        if (!pending) {
          completionQueue.complete(token()!);
          claimed = null;
          setStatus(RecordingStatus.IDLE);
          flags.setIsRecordingDisabled(false);
          return;
        }
        if (pending.completionToken !== token()) throw new Error(COMPLETION_MISMATCH);

        setStatus(RecordingStatus.PROCESSING_TRANSCRIPTS);
        const finished = await transcriptionFinished();
        if (finished) await sleep(STOP_TIMING.settleMs);
        flushBuffer();
        await sleep(STOP_TIMING.afterFlushMs);
        if (!finished) throw new Error(TRANSCRIPTION_UNFINISHED);

        setStatus(RecordingStatus.SAVING);
        const segments = [...transcriptsRef.current];
        const title = claimed!.meeting_name || latest.current.meetingTitle || 'New Meeting';
        const reply = await withRetry(() =>
          MeetingSaveService.saveMeeting(title, segments, claimed!.folder_path ?? null, token()),
        );
        const meetingId = reply?.meeting_id;
        if (!meetingId) throw new Error(NO_MEETING_ID);

        let defaultApplied: string | null = null;
        let defaultFailed = false;
        try {
          defaultApplied = await applyDefaultSummaryLanguage(meetingId);
        } catch {
          defaultFailed = true;
          toast.warning('Could not apply default summary language', {
            description: 'The meeting was saved, but the default summary language was not applied.',
          });
        }
        if (!defaultFailed && !defaultApplied) {
          try {
            await detectAndSaveSummaryLanguage(
              meetingId,
              segments.map((s) => s.text),
            );
          } catch {
            toast.warning('Could not detect summary language', {
              description: 'The meeting was saved, but Auto could not detect the summary language.',
            });
          }
        }

        await markMeetingAsSaved(token());
        forgetCurrentMeetingKey();
        await refetchMeetings().catch(() => {});
        let storedTitle = title;
        try {
          storedTitle = (await MeetingSaveService.getMeeting(meetingId)).title || title;
        } catch {
          // The chosen title stands.
        }
        setCurrentMeeting({ id: meetingId, title: storedTitle });

        setStatus(RecordingStatus.COMPLETED);
        const savedText = `${segments.length} transcript ${segments.length === 1 ? 'segment' : 'segments'} saved.`;
        const viewMeeting = {
          label: 'View Meeting',
          onClick: () => {
            navigate(`/meeting-details?id=${encodeURIComponent(meetingId)}`);
            void Analytics.trackButtonClick('view_meeting_from_toast', 'recording_complete');
          },
        };
        const lost = claimed!.audio_problem;
        if (lost) {
          // What was lost stays on screen until the person has read it.
          toast.warning(SAVED_WITH_LOSSES, {
            description: `${lost.replace(/\.?$/, '.')} ${savedText}`,
            duration: Infinity,
            action: viewMeeting,
          });
        } else {
          toast.success('Recording saved successfully!', { description: savedText, duration: 10_000, action: viewMeeting });
        }
        await sleep(STOP_TIMING.beforeNavigateMs);
        navigate(`/meeting-details?id=${encodeURIComponent(meetingId)}&source=recording`);
        clearTranscripts();
        void Analytics.trackPageView('meeting_details');
        setStatus(RecordingStatus.IDLE);

        try {
          const { duration, words, wordsPerMinute } = meetingFigures(segments);
          const today = await Analytics.getMeetingsCountToday();
          await Analytics.trackMeetingCompleted({
            duration_seconds: duration,
            transcript_segments: segments.length,
            transcript_word_count: words,
            words_per_minute: wordsPerMinute,
            meetings_today: today,
          });
          await Analytics.updateMeetingCount();
          if ((await Analytics.getTotalMeetings()) === 1) {
            await Analytics.track('user_activated', {
              meetings_count: '1',
              days_since_install: String((await Analytics.calculateDaysSince('first_launch_date')) ?? 'null'),
              first_meeting_duration_seconds: String(duration),
            });
          }
        } catch {
          // Usage figures never disturb the save.
        }

        setIsMeetingActive(false);
        latest.current.setIsRecordingDisabled(false);
        busy.current = false;
        await withRetry(() => MeetingSaveService.acknowledgeRecordingPostProcessing(token()!));
        completionQueue.complete(token()!);
        claimed = null;
      } catch (error) {
        const held = token();
        if (held) completionQueue.release(held);
        setStatus(RecordingStatus.ERROR);
        if (held) {
          const text = errorText(error);
          toast.error('Recording save needs attention', {
            description: text || 'The local save did not finish.',
            duration: 15_000,
            action: { label: 'Retry save', onClick: () => void completionQueue.requestRetry() },
          });
        }
        latest.current.setIsRecordingDisabled(false);
      } finally {
        busy.current = false;
      }
    },
    [setStatus, flushBuffer, transcriptsRef, markMeetingAsSaved, refetchMeetings, setCurrentMeeting, navigate, clearTranscripts, setIsMeetingActive],
  );

  const latestStop = useRef(handleRecordingStop);
  latestStop.current = handleRecordingStop;

  // Every stop's completion goes into the shared queue; a second listener's copy is a duplicate.
  useEffect(() => {
    if (!isInDesktopShell()) return;
    let mounted = true;
    let unlisten: (() => void) | undefined;
    RecordingService.onRecordingStopped((payload) => {
      if (mounted && payload) completionQueue.publish(payload);
    }).then(
      (fn) => (mounted ? (unlisten = fn) : fn()),
      () => {},
    );
    const unregister = completionQueue.registerRetryHandler(() => void latestStop.current(true));
    return () => {
      mounted = false;
      unlisten?.();
      unregister();
    };
  }, []);

  // Start-up reconciliation, once per load of the interface.
  const reconcile = useCallback(async () => {
    if (!completionQueue.beginRecoveryReconciliation()) return;
    let pending: PendingPostProcessing | null;
    try {
      pending = await withRetry(() => MeetingSaveService.getPendingRecordingPostProcessing());
      if (!pending) return;
      if (pending.persisted) {
        await markMeetingAsSaved(pending.completionToken);
        await withRetry(() => MeetingSaveService.acknowledgeRecordingPostProcessing(pending!.completionToken));
        completionQueue.complete(pending.completionToken);
        setStatus(RecordingStatus.IDLE);
        latest.current.setIsRecordingDisabled(false);
        toast.success('Interrupted save was already complete', {
          description: 'Pelko restored the recording state and unlocked new recordings.',
        });
        return;
      }
    } catch {
      completionQueue.resetRecoveryReconciliation();
      toast.error('Could not inspect interrupted recording state', {
        description: 'Restart Pelko before starting another recording.',
        action: { label: 'Retry check', onClick: () => void reconcileRef.current() },
      });
      return;
    }
    const unsavedToken = pending.completionToken;
    setStatus(RecordingStatus.ERROR);
    toast.error('Previous recording needs recovery', {
      description:
        'Restart Pelko to use transcript recovery, or explicitly unlock recording now. Existing recovery data is not deleted.',
      duration: 30_000,
      action: {
        label: 'Review & unlock',
        onClick: () => {
          MeetingSaveService.abandonRecordingPostProcessing(unsavedToken).then(
            () => {
              completionQueue.complete(unsavedToken);
              setStatus(RecordingStatus.IDLE);
              latest.current.setIsRecordingDisabled(false);
              toast.success('Recording unlocked', {
                description: 'Review transcript recovery and the recordings folder before cleanup.',
              });
            },
            (error) => toast.error('Recording remains locked', { description: errorText(error) }),
          );
        },
      },
    });
  }, [markMeetingAsSaved, setStatus]);
  const reconcileRef = useRef(reconcile);
  reconcileRef.current = reconcile;

  useEffect(() => {
    if (isInDesktopShell()) void reconcileRef.current();
  }, []);

  return { handleRecordingStop, setIsStopping };
}
