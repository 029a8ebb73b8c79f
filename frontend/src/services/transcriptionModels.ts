// Whether the configured speech engine has a model to record with, asked of
// that engine itself: the back end transcribes with the configured provider,
// so a model of the other engine would not let the recording transcribe.
import { invoke, type Command } from '../bridge';

export type ModelStatus = string | Record<string, unknown>;

export interface EngineModel {
  name: string;
  status: ModelStatus;
}

interface EngineCommands {
  init: Command;
  hasAvailableModels: Command;
  getAvailableModels: Command;
}

const ENGINES: Record<string, EngineCommands> = {
  parakeet: {
    init: 'parakeet_init',
    hasAvailableModels: 'parakeet_has_available_models',
    getAvailableModels: 'parakeet_get_available_models',
  },
  localWhisper: {
    init: 'whisper_init',
    hasAvailableModels: 'whisper_has_available_models',
    getAvailableModels: 'whisper_get_available_models',
  },
};

/** "ready", a model still "downloading", or "missing" (none, or a provider that cannot record locally). */
export type TranscriptionModelReadiness = 'ready' | 'downloading' | 'missing';

export function isDownloading(status: ModelStatus): boolean {
  return status === 'Downloading' || (typeof status === 'object' && status !== null && 'Downloading' in status);
}

export async function checkTranscriptionModel(provider: string): Promise<TranscriptionModelReadiness> {
  const engine = ENGINES[provider];
  // The back end refuses to record with any other provider.
  if (!engine) return 'missing';
  let ready = false;
  try {
    await invoke(engine.init);
    ready = (await invoke<boolean>(engine.hasAvailableModels)) === true;
  } catch {
    ready = false;
  }
  if (ready) return 'ready';
  try {
    const models = await invoke<EngineModel[]>(engine.getAvailableModels);
    if ((models ?? []).some((m) => isDownloading(m.status))) return 'downloading';
  } catch {
    // Not knowing counts as missing.
  }
  return 'missing';
}
