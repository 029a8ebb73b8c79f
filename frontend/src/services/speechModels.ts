// Typed wrappers of the speech engines' model commands (Whisper and Parakeet)
// and of the transcript configuration's save, with the events the engines send
// while they download a model.
import { invoke } from '../bridge';

/**
 * A model's availability as the engines send it: the two plain texts, or an
 * object with the one key of its variant. The engines send a download's
 * progress as `{ Downloading: { progress } }`; a bare number is read too.
 */
export type ModelStatus =
  | 'Available'
  | 'Missing'
  | { Downloading: number | { progress: number } }
  | { Error: string }
  | { Corrupted: { file_size: number; expected_min_size: number } };

/** A Whisper model as `whisper_get_available_models` lists it. */
export interface WhisperModelInfo {
  name: string;
  path: string;
  size_mb: number;
  accuracy: string;
  speed: string;
  status: ModelStatus;
  description: string;
}

/** A Parakeet model as `parakeet_get_available_models` lists it. */
export interface ParakeetModelInfo {
  name: string;
  path: string;
  size_mb: number;
  quantization: string;
  speed: string;
  status: ModelStatus;
  description: string;
}

/** The local engines a transcript configuration can name. */
export type SpeechEngine = 'localWhisper' | 'parakeet';

/** What the model managers need of one engine: its commands and its download events. */
export interface SpeechModelApi<M> {
  engine: SpeechEngine;
  /** Creates the engine if it does not exist yet. */
  init(): Promise<void>;
  listModels(): Promise<M[]>;
  /** Resolves when the download has ended; progress and outcome come by events meanwhile. */
  downloadModel(modelName: string): Promise<void>;
  cancelDownload(modelName: string): Promise<void>;
  /** Removes a corrupted or available model's files; the engine refuses any other status. */
  deleteModel(modelName: string): Promise<void>;
  events: DownloadEventNames;
}

export interface DownloadEventNames {
  progress: string;
  complete: string;
  error: string;
}

export interface DownloadProgressPayload {
  modelName: string;
  progress: number;
}
export interface DownloadCompletePayload {
  modelName: string;
}
export interface DownloadErrorPayload {
  modelName: string;
  error: string;
}

export const whisperModels: SpeechModelApi<WhisperModelInfo> = {
  engine: 'localWhisper',
  init: () => invoke<void>('whisper_init'),
  listModels: () => invoke<WhisperModelInfo[]>('whisper_get_available_models'),
  downloadModel: (modelName) => invoke<void>('whisper_download_model', { modelName }),
  cancelDownload: (modelName) => invoke<void>('whisper_cancel_download', { modelName }),
  deleteModel: (modelName) => invoke<void>('whisper_delete_corrupted_model', { modelName }),
  events: {
    progress: 'model-download-progress',
    complete: 'model-download-complete',
    error: 'model-download-error',
  },
};

export const parakeetModels: SpeechModelApi<ParakeetModelInfo> = {
  engine: 'parakeet',
  init: () => invoke<void>('parakeet_init'),
  listModels: () => invoke<ParakeetModelInfo[]>('parakeet_get_available_models'),
  downloadModel: (modelName) => invoke<void>('parakeet_download_model', { modelName }),
  cancelDownload: (modelName) => invoke<void>('parakeet_cancel_download', { modelName }),
  deleteModel: (modelName) => invoke<void>('parakeet_delete_corrupted_model', { modelName }),
  events: {
    progress: 'parakeet-model-download-progress',
    complete: 'parakeet-model-download-complete',
    error: 'parakeet-model-download-error',
  },
};

/** Saves the transcription provider and model; a local engine saves without a key. */
export function saveTranscriptConfig(provider: string, model: string, apiKey: string | null): Promise<void> {
  return invoke<void>('api_save_transcript_config', { provider, model, apiKey });
}
