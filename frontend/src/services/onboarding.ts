// Typed wrappers of the commands the first-run guide uses: its stored status,
// its completion, and the two local models it downloads (the Parakeet
// transcription model and a built-in summary model), with their events.
import { invoke } from '../bridge';

/** The first-run guide's progress as the back end keeps it. */
export interface OnboardingStatus {
  version: string;
  completed: boolean;
  current_step: number;
  model_status: {
    parakeet: ModelPresence;
    summary: ModelPresence;
    selected_summary_model?: string;
  };
  last_updated: string;
}

export type ModelPresence = 'downloaded' | 'not_downloaded' | string;

export const OnboardingService = {
  /** The stored status, or null when the guide has not been started. */
  getStatus(): Promise<OnboardingStatus | null> {
    return invoke<OnboardingStatus | null>('get_onboarding_status');
  },
  saveStatus(status: OnboardingStatus): Promise<void> {
    return invoke<void>('save_onboarding_status_cmd', { status });
  },
  /**
   * Finishes the guide: the back end stores the completed status and makes the
   * built-in `model` the summary model and Parakeet the transcription engine.
   */
  complete(model: string): Promise<void> {
    return invoke<void>('complete_onboarding', { model });
  },
};

/** Whether a reply of get_onboarding_status says the guide was finished. */
export function onboardingCompleted(status: unknown): boolean {
  return typeof status === 'object' && status !== null && (status as { completed?: unknown }).completed === true;
}

// --- The transcription model ----------------------------------------------------

export const ParakeetSetup = {
  /** Creates the engine if it does not exist yet. */
  init: () => invoke<void>('parakeet_init'),
  hasAvailableModels: () => invoke<boolean>('parakeet_has_available_models'),
  /** Resolves when the download has ended; progress comes by events meanwhile. */
  download: (modelName: string) => invoke<void>('parakeet_download_model', { modelName }),
  /** Forgets a failed download's state and downloads again. */
  retryDownload: (modelName: string) => invoke<void>('parakeet_retry_download', { modelName }),
};

/** `parakeet-model-download-progress`. */
export interface ParakeetProgressPayload {
  modelName: string;
  progress: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status?: string;
}
/** `parakeet-model-download-complete`. */
export interface ParakeetCompletePayload {
  modelName: string;
}
/** `parakeet-model-download-error`. */
export interface ParakeetErrorPayload {
  modelName: string;
  error: string;
}

export const PARAKEET_DOWNLOAD_EVENTS = {
  progress: 'parakeet-model-download-progress',
  complete: 'parakeet-model-download-complete',
  error: 'parakeet-model-download-error',
} as const;

// --- The built-in summary model ---------------------------------------------------

export const BuiltinSetup = {
  /** The built-in model this machine's memory suits. */
  recommendedModel: () => invoke<string>('builtin_ai_get_recommended_model'),
  /** Whether the model's files are present; `refresh` scans the models folder first. */
  isModelReady: (modelName: string, refresh: boolean) => invoke<boolean>('builtin_ai_is_model_ready', { modelName, refresh }),
  /** Resolves when the download has ended; progress comes by `builtin-ai-download-progress`. */
  download: (modelName: string) => invoke<void>('builtin_ai_download_model', { modelName }),
};
