// The recording commands and events, one function a command. Recording
// commands take snake_case argument keys, unlike the other commands.
import { invoke, listen, type BridgeEvent, type UnlistenFn } from '../bridge';

/** The back end's picture of the recording (`get_recording_state`). */
export interface RecordingStateReply {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  total_pause_duration: number;
  current_pause_duration: number | null;
}

/** What `recording-stopped` carries: where the files went and the token the save needs. */
export interface RecordingStoppedPayload {
  message: string;
  folder_path: string | null;
  meeting_name: string | null;
  completion_token: string | null;
  audio_problem: string | null;
  audio_lost_seconds: number;
}

/** What `recording-shutdown-progress` carries: one stage of the stop, and how long the transcription's drain has run. */
export interface ShutdownProgressPayload {
  stage: string;
  message: string;
  progress: number;
  detailed?: boolean;
  elapsed_seconds?: number;
}

export const RecordingService = {
  /** Asks the back end's own confirmation; resolves with the one-time consent ticket. */
  authorizeRecordingStart: () => invoke<string>('authorize_recording_start'),

  isRecording: () => invoke<boolean>('is_recording'),

  getRecordingState: () => invoke<RecordingStateReply>('get_recording_state'),

  getRecordingMeetingName: () => invoke<string | null>('get_recording_meeting_name'),

  startRecordingWithDevices: (
    micDeviceName: string | null,
    systemDeviceName: string | null,
    meetingName: string | null,
    consentTicket: string | null,
  ) =>
    invoke<void>('start_recording_with_devices_and_meeting', {
      mic_device_name: micDeviceName,
      system_device_name: systemDeviceName,
      meeting_name: meetingName,
      consent_ticket: consentTicket,
    }),

  onRecordingStarted: (callback: (event: BridgeEvent<unknown>) => void): Promise<UnlistenFn> =>
    listen('recording-started', callback),

  onRecordingStopped: (callback: (payload: RecordingStoppedPayload) => void): Promise<UnlistenFn> =>
    listen<RecordingStoppedPayload>('recording-stopped', (event) => callback(event.payload)),

  onRecordingPaused: (callback: (event: BridgeEvent<unknown>) => void): Promise<UnlistenFn> =>
    listen('recording-paused', callback),

  onRecordingResumed: (callback: (event: BridgeEvent<unknown>) => void): Promise<UnlistenFn> =>
    listen('recording-resumed', callback),

  /**
   * A problem of the running recording, in the user's words ("Audio device was disconnected"), or
   * the good news that capture is back after an outage (see `isCaptureBack`).
   */
  onRecordingError: (callback: (message: string) => void): Promise<UnlistenFn> =>
    listen<unknown>('recording-error', (event) => callback(typeof event.payload === 'string' ? event.payload : String(event.payload ?? ''))),

  onShutdownProgress: (callback: (payload: ShutdownProgressPayload) => void): Promise<UnlistenFn> =>
    listen<ShutdownProgressPayload>('recording-shutdown-progress', (event) => callback(event.payload)),
};

/** A stop whose recording ended but lost some of its audio: its meeting is saved with what was kept. */
export interface StoppedWithLosses {
  stopped: true;
  /** What was lost, in the user's words ("Recording stopped, but its audio could not be saved (FFmpeg failed): …"). */
  audio_problem: string;
  audio_lost_seconds: number;
}

/** What `stop_recording` answers: true when the recording stopped with all its audio, false when none was running. */
export type StopReply = boolean | StoppedWithLosses;

/** Whether the reply says that this stop ended the recording, with or without losses. */
export const recordingStopped = (reply: StopReply | null | undefined): boolean =>
  reply === true || (typeof reply === 'object' && reply !== null && reply.stopped === true);

/** Stops the recording; rejects only when it could not be stopped. */
export const stopRecording = (savePath: string) => invoke<StopReply>('stop_recording', { args: { save_path: savePath } });

export const pauseRecording = () => invoke<void>('pause_recording');

export const resumeRecording = () => invoke<void>('resume_recording');

/**
 * The back end sends the return of capture after a sound-server outage on the same event as its
 * problems, starting with these words ("Capture is back: the sound server is running again, …").
 */
export const CAPTURE_BACK = 'Capture is back';

/** Whether a "recording-error" message is the news that capture is back rather than a problem. */
export function isCaptureBack(message: string): boolean {
  return message.startsWith(CAPTURE_BACK);
}
