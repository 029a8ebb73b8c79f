// The live transcript's commands and event: the running recording's segments
// as the back end emits them, its copy of them, and the transcription queue.
import { invoke, listen, type UnlistenFn } from '../bridge';

/** The payload of "transcript-update": one accepted transcription of the running recording. */
export interface TranscriptUpdate {
  text: string;
  /** Wall-clock time of day (HH:MM:SS, UTC) when the record was built. */
  timestamp: string;
  source: string;
  /** The back end's sequence number; a later update with the same number revises the segment. */
  sequence_id: number;
  chunk_start_time: number;
  is_partial: boolean;
  confidence: number;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  /** The recording whose audio this is (a random number the page learns from the updates). */
  recording_id?: number;
}

/** One segment of get_transcript_history: the back end's copy of the running recording's transcript. */
export interface TranscriptHistorySegment {
  id: string;
  text: string;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  display_time: string;
  confidence: number;
  sequence_id: number;
}

/** The reply of get_transcription_status. */
export interface TranscriptionStatus {
  chunks_in_queue: number;
  is_processing: boolean;
  last_activity_ms: number;
}

export const TranscriptService = {
  getTranscriptHistory: () => invoke<TranscriptHistorySegment[]>('get_transcript_history'),
  getTranscriptionStatus: () => invoke<TranscriptionStatus>('get_transcription_status'),
  onTranscriptUpdate: (callback: (update: TranscriptUpdate) => void): Promise<UnlistenFn> =>
    listen<TranscriptUpdate>('transcript-update', (event) => callback(event.payload)),
};

/** The running recording's folder, or null before it has one. */
export const getMeetingFolderPath = () => invoke<string | null>('get_meeting_folder_path');

/** The workspace every record of the recovery store belongs to. */
export const getCurrentWorkspaceId = () => invoke<string>('api_get_current_workspace_id');
