// The summary models that run on this machine: a local Ollama server and the
// built-in models the application downloads itself. Typed wrappers of their
// commands and the small helpers the settings, onboarding and meeting pages
// share about them.
import { invoke } from '../bridge';
import { openExternalUrl, providerModels } from './config';

export { openExternalUrl, providerModels };

// --- Ollama ------------------------------------------------------------------------

export interface OllamaModel {
  name: string;
  id: string;
  /** A display text ("815 MB"). */
  size: string;
  modified: string;
}

/** Where a person gets Ollama. */
export const OLLAMA_DOWNLOAD_URL = 'https://ollama.com/download';
/** The address a local Ollama server listens on unless told otherwise. */
export const OLLAMA_DEFAULT_ENDPOINT = 'http://localhost:11434';
/** The model offered for download when the server has none. */
export const RECOMMENDED_OLLAMA_MODEL = 'gemma3:1b';

export function getOllamaModels(endpoint: string | null): Promise<OllamaModel[]> {
  return providerModels.ollama(endpoint) as Promise<OllamaModel[]>;
}

export function pullOllamaModel(modelName: string, endpoint: string | null): Promise<unknown> {
  return providerModels.pullOllama(modelName, endpoint);
}

// The back end's texts when it cannot reach an Ollama server or find its
// program. The reply carries no code for this, so the text is all there is.
const NOT_INSTALLED_MARKERS = [
  'cannot connect',
  'connection refused',
  'cli not found',
  'not in path',
  'ollama cli not found',
  'not found or not in path',
  'please check if the server is running',
  'please check if the ollama server is running',
  'econnrefused',
];

/** Whether a failure of an Ollama command means there is no Ollama server to talk to. */
export function isOllamaNotInstalledError(error: string | null | undefined): boolean {
  if (!error) return false;
  const text = error.toLowerCase();
  return NOT_INSTALLED_MARKERS.some((marker) => text.includes(marker));
}

/** Whether a trimmed endpoint text is an absolute http or https address. */
export function isHttpUrl(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

// --- Built-in models -----------------------------------------------------------------

export type BuiltinModelStatus =
  | { type: 'not_downloaded' }
  | { type: 'available' }
  | { type: 'downloading'; progress: number }
  | { type: 'corrupted'; file_size: number; expected_min_size: number }
  | { type: 'error'; message?: string; Error?: string };

export interface BuiltinModel {
  name: string;
  display_name: string;
  status: BuiltinModelStatus;
  size_mb: number;
  context_size: number;
  description: string;
  license_name: string;
  license_url: string;
}

/** The payload of `builtin-ai-download-progress`. */
export interface BuiltinDownloadProgress {
  model: string;
  progress: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status: 'downloading' | 'completed' | 'cancelled' | 'error' | string;
  error?: string;
}

export const BUILTIN_DOWNLOAD_PROGRESS_EVENT = 'builtin-ai-download-progress';

/** A download the user cancelled fails with a text that starts so. */
export const CANCELLED_PREFIX = 'CANCELLED:';

export const listBuiltinModels = () => invoke<BuiltinModel[]>('builtin_ai_list_models');
export const downloadBuiltinModel = (modelName: string) => invoke<void>('builtin_ai_download_model', { modelName });
export const cancelBuiltinDownload = (modelName: string) => invoke<void>('builtin_ai_cancel_download', { modelName });
export const deleteBuiltinModel = (modelName: string) => invoke<void>('builtin_ai_delete_model', { modelName });

/** The error text a model's status carries, if any. */
export function builtinStatusError(status: BuiltinModelStatus): string | null {
  if (status.type !== 'error') return null;
  return status.message || status.Error || null;
}

// Download sizes of the built-in models, in MiB, for pages that show a size
// before the back end has told one.
const BUILTIN_MODEL_SIZES_MB: Record<string, number> = {
  'qwen3.5:2b': 1221,
  'qwen3.5:4b': 2614,
  'gemma3:1b': 1019,
  'gemma3:4b': 2374,
};

export function builtinModelSizeMb(modelName: string): number {
  return Object.hasOwn(BUILTIN_MODEL_SIZES_MB, modelName) ? BUILTIN_MODEL_SIZES_MB[modelName] : 0;
}

/** The download's total when known, else the model's known size. */
export function expectedModelSizeMb(totalMb: number, modelName: string): number {
  return totalMb ? totalMb : builtinModelSizeMb(modelName);
}

/** "~1019 MiB", "~1.2 GiB", or nothing for an unknown size. */
export function formatModelSize(sizeMb: number): string {
  if (!sizeMb) return '';
  if (sizeMb >= 1024) return `~${(sizeMb / 1024).toFixed(1)} GiB`;
  return `~${sizeMb} MiB`;
}

export function formatBuiltinModelSize(modelName: string): string {
  return formatModelSize(builtinModelSizeMb(modelName));
}

/** The summary model a first-run or meeting page should use, and whether it is ready. */
export function resolveSummaryModelSelection({
  selectedModel,
  recommendedModel,
  selectedModelReady,
}: {
  selectedModel: string | null | undefined;
  recommendedModel: string | null | undefined;
  selectedModelReady: boolean;
}): { selectedSummaryModel: string; summaryModelDownloaded: boolean } {
  const selectedSummaryModel = selectedModel || recommendedModel || '';
  return { selectedSummaryModel, summaryModelDownloaded: Boolean(selectedSummaryModel) && selectedModelReady };
}
