// Speaker separation of a saved meeting: whether it can run, the one-time model
// download, the run itself and the stored speaker turns.
import { invoke } from '../bridge';

/** One stretch of one voice, as stored by the back end (ordered by start, then end). */
export interface SpeakerTurn {
  /** Anonymous label of one voice ("Speaker 1"); never a person's name. */
  speaker_label: string;
  /** Milliseconds from the start of the recording. */
  start_ms: number;
  end_ms: number;
  confidence: number | null;
}

/** What a meeting offers: no audio, models missing, ready to run, or already separated. */
export type DiarizationStatus = 'noAudio' | 'modelsMissing' | 'ready' | 'done';

export interface DiarizationAvailability {
  status: DiarizationStatus;
  /** When the separation ran (the stored timestamp text); set once it is done. */
  diarized_at?: string | null;
}

export const getDiarizationAvailability = (meetingId: string) =>
  invoke<DiarizationAvailability>('api_diarization_availability', { meetingId });

export const getSpeakerTurns = (meetingId: string) =>
  invoke<SpeakerTurn[]>('api_get_speaker_turns', { meetingId });

/** Resolves once both models are downloaded and verified. */
export async function downloadDiarizationModels(): Promise<void> {
  await invoke('api_diarization_download_models');
}

/** Resolves once the meeting's turns are stored. */
export async function diarizeMeeting(meetingId: string): Promise<void> {
  await invoke('api_diarize_meeting', { meetingId });
}
