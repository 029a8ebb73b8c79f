// Saving a finished recording as a meeting, and closing its completion. The
// back end issues a one-time completion token when a recording stops (or when
// an interrupted one is handed over for saving); the save passes it, so the
// meeting is linked to that recording's folder, a repeated save answers with
// the same meeting, and new recordings wait until the token is acknowledged
// or abandoned.
import { invoke } from '../bridge';
import type { Meeting } from './meetingDetails';

/** The payload of "recording-stopped". */
export interface CompletionMetadata {
  message?: string;
  folder_path?: string | null;
  meeting_name?: string | null;
  completion_token?: string | null;
  audio_problem?: string | null;
  audio_lost_seconds?: number;
}

/** The caller's oldest pending completion, as the back end reports it. */
export interface PendingPostProcessing {
  completionToken: string;
  /** A save with this token already went through. */
  persisted: boolean;
  meetingId: string | null;
}

/** A segment as api_save_transcript reads it (other keys are ignored). */
export interface SavedSegment {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
}

export interface SaveTranscriptReply {
  status: string;
  message: string;
  meeting_id?: string;
}

/** A recording whose meeting was never saved (its application ended before the save), as the back end finds it. */
export interface InterruptedRecording {
  folderPath: string;
  meetingName: string | null;
  createdAt: string;
  hasAudio: boolean;
  /** Its audio is kept in the folder and still being joined (in the background, or at the next start). */
  audioPending: boolean;
  /** The folder's transcripts.json, null when it has none. */
  transcripts: { segments?: InterruptedSegment[] } | null;
}

/** One segment of transcripts.json. */
export interface InterruptedSegment {
  id: string;
  text: string;
  display_time: string;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  confidence: number;
  sequence_id: number;
}

export interface RecoveredCompletion {
  completionToken: string;
  folderPath: string;
}

export interface DeletedRecording {
  folderPath: string;
  filesRemoved: number;
  /** Entries of the user's own left in the folder. */
  retainedEntries: number;
}

export const MeetingSaveService = {
  saveMeeting: (title: string, segments: readonly SavedSegment[], folder: string | null, token: string | null) =>
    invoke<SaveTranscriptReply>('api_save_transcript', {
      meetingTitle: title,
      transcripts: segments,
      folderPath: folder,
      completionToken: token,
    }),
  getPendingRecordingPostProcessing: () =>
    invoke<PendingPostProcessing | null>('api_get_pending_recording_post_processing'),
  acknowledgeRecordingPostProcessing: (token: string) =>
    invoke<null>('api_acknowledge_recording_post_processing', { completionToken: token }),
  abandonRecordingPostProcessing: (token: string) =>
    invoke<null>('api_abandon_recording_post_processing', { completionToken: token }),
  getMeeting: (meetingId: string) => invoke<Meeting>('api_get_meeting', { meetingId }),
  /** The interrupted recordings of this workspace, oldest first. */
  getInterruptedRecordings: () => invoke<InterruptedRecording[]>('api_get_interrupted_recordings'),
  /** Hands an interrupted recording to the save: a completion token that carries its folder. */
  recoverInterruptedRecording: (folderPath: string) =>
    invoke<RecoveredCompletion>('api_recover_interrupted_recording', { folderPath }),
  /** Deletes an interrupted recording for good: its audio, transcript and folder (files of the user's own stay). */
  deleteInterruptedRecording: (folderPath: string) =>
    invoke<DeletedRecording>('api_delete_interrupted_recording', { folderPath }),
};

export interface RetryOptions {
  attempts?: number;
  /** Waits `stepMs` × the attempt number after each failure (default 250 ms). */
  stepMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

export const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** Runs `operation` up to 3 times, 250 ms and then 500 ms apart; rethrows the last error. */
export async function withRetry<T>(operation: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const attempts = options.attempts ?? 3;
  const step = options.stepMs ?? 250;
  const wait = options.sleep ?? sleep;
  for (let attempt = 1; ; attempt++) {
    try {
      return await operation();
    } catch (error) {
      if (attempt >= attempts) throw error;
      await wait(step * attempt);
    }
  }
}
