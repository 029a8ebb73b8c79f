// The start of a recording from the home page: consent reminder, model check,
// the back end's own confirmation (which hands out the one-time ticket) and the
// start command with that ticket. It runs from the start button, from the
// session key the sidebar and the tray set before opening the home page, and
// from the sidebar's DOM event while the home page is open.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../components/ui/toast';
import { errorText } from '../bridge';
import { useConfig } from '../contexts/ConfigContext';
import { showRecordingStartedToast, useRecordingConsent } from '../contexts/RecordingConsentContext';
import { RecordingService, RecordingStatus, useRecordingState } from '../contexts/RecordingStateContext';
import { useSidebar } from '../contexts/SidebarContext';
import { meetingNameFor } from '../logic/recordingStartSequence';
import { Analytics } from '../services/analytics';
import { checkTranscriptionModel } from '../services/transcriptionModels';

export const AUTO_START_KEY = 'autoStartRecording';
export const START_FROM_SIDEBAR_EVENT = 'start-recording-from-sidebar';
export const MODEL_SETUP_MESSAGE = 'Transcription model setup required';
export const AUTO_START_FAILED = 'Failed to start recording';

/** Where a start came from, as analytics names it. */
export type StartLocation = 'home_page' | 'sidebar_auto' | 'sidebar_direct';

export interface RecordingStartOptions {
  /** A recording was started from this page and not yet stopped. */
  isRecording: boolean;
  setIsRecording: (recording: boolean) => void;
  openModelSelector: (message: string) => void;
  /** The live transcript's title and list (the transcript context). */
  setMeetingTitle: (title: string) => void;
  clearTranscripts: () => void;
  now?: () => Date;
}

export interface RecordingStart {
  /** The start button's sequence; rejects with the back end's error text when the start itself failed. */
  handleRecordingStart: () => Promise<void>;
  isAutoStarting: boolean;
}

export function useRecordingStart(options: RecordingStartOptions): RecordingStart {
  const { ensureRecordingConsent } = useRecordingConsent();
  const { setStatus } = useRecordingState();
  const { transcriptModelConfig, selectedDevices } = useConfig();
  const { setIsMeetingActive } = useSidebar();
  const [isAutoStarting, setIsAutoStarting] = useState(false);
  // Read synchronously by the automatic start, which may be asked twice before a render.
  const autoStarting = useRef(false);

  // The latest values, so that the event listener registered once sees them.
  const latest = useRef({ ...options, ensureRecordingConsent, setStatus, transcriptModelConfig, selectedDevices, setIsMeetingActive });
  latest.current = { ...options, ensureRecordingConsent, setStatus, transcriptModelConfig, selectedDevices, setIsMeetingActive };

  /**
   * The whole sequence; answers false when the consent or the model check
   * stopped it (the status is back to idle), and rejects with the error text
   * when the start failed (the status is "error").
   */
  const run = useCallback(async (location: StartLocation, titleBeforeStart: boolean): Promise<boolean> => {
    const o = latest.current;
    if (!(await o.ensureRecordingConsent())) {
      o.setStatus(RecordingStatus.IDLE);
      return false;
    }

    const readiness = await checkTranscriptionModel(latest.current.transcriptModelConfig.provider);
    if (readiness !== 'ready') {
      if (readiness === 'downloading') {
        toast.info('Model download in progress', {
          description: 'Please wait for the transcription model to finish downloading before recording.',
          duration: 5000,
        });
        void Analytics.trackButtonClick('start_recording_blocked_downloading', location);
      } else {
        toast.error('Transcription model not ready', {
          description: 'Please download a transcription model before recording.',
          duration: 5000,
        });
        latest.current.openModelSelector(MODEL_SETUP_MESSAGE);
        void Analytics.trackButtonClick('start_recording_blocked_missing', location);
      }
      latest.current.setStatus(RecordingStatus.IDLE);
      return false;
    }

    const current = latest.current;
    const meetingName = meetingNameFor((current.now ?? (() => new Date()))());
    if (titleBeforeStart) current.setMeetingTitle(meetingName);
    current.setStatus(RecordingStatus.STARTING);
    try {
      const ticket = await RecordingService.authorizeRecordingStart();
      await RecordingService.startRecordingWithDevices(
        current.selectedDevices.micDevice ?? null,
        current.selectedDevices.systemDevice ?? null,
        meetingName,
        ticket,
      );
      if (!titleBeforeStart) latest.current.setMeetingTitle(meetingName);
      latest.current.setIsRecording(true);
      latest.current.clearTranscripts();
      latest.current.setIsMeetingActive(true);
      void Analytics.trackButtonClick('start_recording', location);
      await showRecordingStartedToast();
      return true;
    } catch (error) {
      latest.current.setStatus(RecordingStatus.ERROR);
      latest.current.setIsRecording(false);
      void Analytics.trackButtonClick('start_recording_error', location);
      throw errorText(error);
    }
  }, []);

  const handleRecordingStart = useCallback(async () => {
    await run('home_page', true);
  }, [run]);

  const autoStart = useCallback(
    async (location: 'sidebar_auto' | 'sidebar_direct') => {
      if (latest.current.isRecording || autoStarting.current) return;
      autoStarting.current = true;
      setIsAutoStarting(true);
      try {
        await run(location, false);
      } catch (error) {
        // The back end's words say what stopped the start (FFmpeg missing, no microphone, ...).
        toast.error(AUTO_START_FAILED, { description: String(error).replace(/^Failed to start recording: /, '') });
      } finally {
        autoStarting.current = false;
        setIsAutoStarting(false);
      }
    },
    [run],
  );

  useEffect(() => {
    // The key is removed before anything else, so that it starts one recording
    // at most, whatever the start's outcome.
    if (sessionStorage.getItem(AUTO_START_KEY) === 'true') {
      sessionStorage.removeItem(AUTO_START_KEY);
      void autoStart('sidebar_auto');
    }
    const fromSidebar = () => void autoStart('sidebar_direct');
    window.addEventListener(START_FROM_SIDEBAR_EVENT, fromSidebar);
    return () => window.removeEventListener(START_FROM_SIDEBAR_EVENT, fromSidebar);
  }, [autoStart]);

  return { handleRecordingStart, isAutoStarting };
}
