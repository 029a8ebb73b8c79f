// What the transcription model lists show of a model, kept apart from the
// components: names, icons and wordings, sizes, statuses and the rule that
// limits how often a download's progress is redrawn.
import { errorText } from '../bridge';
import type { ModelStatus } from '../services/speechModels';

// --- Statuses ----------------------------------------------------------------

/** A model's status as the cards read it. */
export type StatusView =
  | { kind: 'available' }
  | { kind: 'missing' }
  | { kind: 'downloading'; progress: number }
  | { kind: 'error'; message: string }
  | { kind: 'corrupted' };

export function statusView(status: ModelStatus | null | undefined): StatusView {
  if (status === 'Available') return { kind: 'available' };
  if (status && typeof status === 'object') {
    if ('Downloading' in status) {
      const value = status.Downloading;
      const progress = typeof value === 'number' ? value : Number(value?.progress ?? 0);
      return { kind: 'downloading', progress: Number.isFinite(progress) ? progress : 0 };
    }
    if ('Error' in status) return { kind: 'error', message: String(status.Error ?? '') };
    if ('Corrupted' in status) return { kind: 'corrupted' };
  }
  return { kind: 'missing' };
}

/** The status of a download at `progress` percent, in the engines' own form. */
export function downloadingStatus(progress: number): ModelStatus {
  return { Downloading: { progress } };
}

/**
 * Whether a failed download was one the user cancelled: the engines end a
 * cancelled download with "Download cancelled by user" (the command's failure
 * carries it after a prefix of its own) or with a text that begins "CANCELLED:".
 */
export function isCancelledDownload(text: string): boolean {
  return text.startsWith('CANCELLED:') || text.trimEnd().endsWith('Download cancelled by user');
}

// --- Sizes -------------------------------------------------------------------

/** 1000 MB and more in GB with one decimal ("3.0GB"); less as the number stands ("514MB", "205.6MB"). */
export function formatSize(sizeMb: number): string {
  if (sizeMb >= 1000) return `${(sizeMb / 1000).toFixed(1)}GB`;
  return `${sizeMb}MB`;
}

// --- Whisper -----------------------------------------------------------------

/** The models shown first, in this order; every other listed model goes under "Advanced Models". */
export const WHISPER_MAIN_MODELS = ['small', 'medium-q5_0', 'large-v3-q5_0', 'large-v3-turbo', 'large-v3'] as const;

const WHISPER_MAIN_NAMES: Record<string, string> = {
  small: 'Small',
  'medium-q5_0': 'Medium',
  'large-v3-q5_0': 'Large V3 Compressed',
  'large-v3-turbo': 'Large V3 Turbo',
  'large-v3': 'Large V3',
};

export function whisperDisplayName(name: string): string {
  return WHISPER_MAIN_NAMES[name] ?? `Whisper ${name}`;
}

/** The icon of a capacity tier ("High", "Good", "Decent"). */
export function tierIcon(accuracy: string | undefined): string {
  switch (accuracy) {
    case 'High':
      return '🔥';
    case 'Good':
      return '⚡';
    case 'Decent':
      return '🚀';
    default:
      return '📊';
  }
}

export type Quantization = 'q5_1' | 'q5_0' | 'q4_0' | 'f16';

export function quantizationOf(name: string): Quantization {
  if (name.includes('-q5_1')) return 'q5_1';
  if (name.includes('-q5_0')) return 'q5_0';
  if (name.includes('-q4_0')) return 'q4_0';
  return 'f16';
}

export type BadgeTone = 'green' | 'orange' | 'neutral';

/** The badge of a quantised model; none for a name without "-q". */
export function quantizationBadge(name: string): { label: string; tone: BadgeTone } | null {
  if (!name.includes('-q')) return null;
  switch (quantizationOf(name)) {
    case 'q5_1':
      return { label: 'Balanced+', tone: 'green' };
    case 'q5_0':
      return { label: 'Balanced', tone: 'green' };
    case 'q4_0':
      return { label: 'Fast', tone: 'orange' };
    default:
      return { label: 'Full Precision', tone: 'neutral' };
  }
}

/** A model's name without its quantisation suffix ("medium-q5_0" → "medium"). */
export function baseModelName(name: string): string {
  return name.replace(/-q[45]_[01]$/, '');
}

const SPEED_WORDING: Record<string, string> = {
  'Very Fast': 'Real time',
  Fast: 'Fast processing',
  Medium: 'Moderate speed',
  Slow: 'Slower processing',
};

const SIZE_WORDING: Record<string, string> = {
  'large-v3': 'Largest supported model',
  'large-v3-turbo': 'Large turbo model',
  medium: 'Larger model',
  small: 'Mid-size model',
  base: 'Small model',
  tiny: 'Fastest option',
};

const QUANTIZATION_SUFFIX: Partial<Record<Quantization, string>> = { q5_0: ', optimized', q4_0: ', ultra fast' };

export function speedWording(speed: string | undefined): string {
  return (speed && SPEED_WORDING[speed]) ?? '';
}

export function sizeWording(name: string): string {
  const wording = SIZE_WORDING[baseModelName(name)] ?? '';
  return wording + (QUANTIZATION_SUFFIX[quantizationOf(name)] ?? '');
}

/** The line under a Whisper model's name: "Moderate speed • Larger model, optimized". */
export function whisperSummary(model: { name: string; speed?: string }): string {
  return `${speedWording(model.speed)} • ${sizeWording(model.name)}`;
}

/** The main models present in `models`, in display order, and the others in the engine's order. */
export function splitWhisperModels<M extends { name: string }>(models: readonly M[]): { main: M[]; advanced: M[] } {
  const main: M[] = [];
  for (const name of WHISPER_MAIN_MODELS) {
    const model = models.find((m) => m.name === name);
    if (model) main.push(model);
  }
  const advanced = models.filter((m) => !(WHISPER_MAIN_MODELS as readonly string[]).includes(m.name));
  return { main, advanced };
}

// --- Parakeet ----------------------------------------------------------------

export interface ParakeetCatalogueEntry {
  friendlyName: string;
  icon: string;
  tagline: string;
  recommended: boolean;
}

export const RECOMMENDED_PARAKEET_MODEL = 'parakeet-tdt-0.6b-v3-int8';

const PARAKEET_CATALOGUE: Record<string, ParakeetCatalogueEntry> = {
  'parakeet-tdt-0.6b-v3-int8': {
    friendlyName: 'Lightning',
    icon: '⚡',
    tagline: 'Real time • Best for speed, great accuracy',
    recommended: true,
  },
  'parakeet-tdt-0.6b-v2-int8': {
    friendlyName: 'Compact',
    icon: '📦',
    tagline: 'Real time • Smaller size',
    recommended: false,
  },
  'parakeet-tdt-0.6b-v3-fp32': {
    friendlyName: 'Precise',
    icon: '🎯',
    tagline: '20x real-time • Higher accuracy',
    recommended: false,
  },
};

export function parakeetEntry(name: string): ParakeetCatalogueEntry | undefined {
  return PARAKEET_CATALOGUE[name];
}

export function parakeetDisplayName(name: string): string {
  return PARAKEET_CATALOGUE[name]?.friendlyName ?? name;
}

/** The recommended model first when listed, then the others in the engine's order. */
export function orderParakeetModels<M extends { name: string }>(models: readonly M[]): M[] {
  const recommended = models.filter((m) => m.name === RECOMMENDED_PARAKEET_MODEL);
  return [...recommended, ...models.filter((m) => m.name !== RECOMMENDED_PARAKEET_MODEL)];
}

// --- Progress ----------------------------------------------------------------

/** The last progress value drawn for a model and when. */
export interface ShownProgress {
  value: number;
  at: number;
}

export const PROGRESS_INTERVAL_MS = 300;
export const PROGRESS_STEP = 5;

/**
 * Whether a progress report is worth drawing: the first one for a model, one
 * more than 300 ms after the last drawn, or one that moved 5 points or more.
 * Engines report many times a second; this keeps redraws to about three a second.
 */
export function shouldShowProgress(last: ShownProgress | undefined, value: number, now: number): boolean {
  if (!last) return true;
  return now - last.at > PROGRESS_INTERVAL_MS || Math.abs(value - last.value) >= PROGRESS_STEP;
}

// --- Stored downloads ---------------------------------------------------------

/** The localStorage key under which the Whisper list keeps the names of the downloads it started. */
export const DOWNLOADING_MODELS_KEY = 'downloading-models';

/** Reads the stored names; a missing or unreadable value counts as none. */
export function parseDownloadingModels(raw: string | null): string[] {
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}

/**
 * Marks the models whose downloads a previous visit started. A stored name
 * whose model is now Missing or Corrupted is stale (the download ended while
 * nobody watched); any other status but Available is shown at 0 % until the
 * engine's next progress report, because the back end is still downloading it.
 */
export function applyStoredDownloads<M extends { name: string; status: ModelStatus }>(
  models: readonly M[],
  stored: readonly string[],
): { models: M[]; stale: string[] } {
  const stale: string[] = [];
  const shown = models.map((model) => {
    if (!stored.includes(model.name)) return model;
    const kind = statusView(model.status).kind;
    if (kind === 'available') return model;
    if (kind === 'missing' || kind === 'corrupted') {
      stale.push(model.name);
      return model;
    }
    return { ...model, status: downloadingStatus(0) };
  });
  return { models: shown, stale };
}

/**
 * The text a failure toast shows: the back end's own refusal (plain text) or
 * a thrown error's message; `fallback` when the failure says nothing.
 */
export function failureText(error: unknown, fallback: string): string {
  return String(errorText(error) ?? '').trim() || fallback;
}
