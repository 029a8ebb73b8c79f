// The state of the two model downloads as the guide's cards and the
// window-wide download toasts show them, computed from the engines' events.
import { builtinModelSizeMb, expectedModelSizeMb, type BuiltinDownloadProgress } from '../services/localModels';
import type { ParakeetProgressPayload } from '../services/onboarding';

/** The only transcription model the guide downloads. */
export const PARAKEET_ONBOARDING_MODEL = 'parakeet-tdt-0.6b-v3-int8';
/** Its download size as the guide shows it, in MB. */
export const PARAKEET_ONBOARDING_SIZE_MB = 670;

// The back end's download failures carry no code the page could read, only
// their text; the first row whose words the text contains names the kind.
const DOWNLOAD_ERROR_KINDS: readonly { words: readonly string[]; shown: string }[] = [
  {
    words: ['network', 'connection', 'timeout', 'failed to start download'],
    shown: 'Network error - Check your internet connection',
  },
  { words: ['status:', 'http'], shown: 'Server error - Download temporarily unavailable' },
  { words: ['disk', 'write', 'file'], shown: 'Storage error - Check available disk space' },
  { words: ['invalid', 'validation'], shown: 'File validation failed - Please retry download' },
];

/** A download failure as the toasts show it: its kind in plain words, else the back end's text. */
export function classifyDownloadError(error: string): string {
  const text = error.toLowerCase();
  return DOWNLOAD_ERROR_KINDS.find((kind) => kind.words.some((word) => text.includes(word)))?.shown ?? error;
}

// The same failures as the guide's cards say them: why, in words a person can
// act on, without the host, the file or the library's own text (those stay
// behind the card's details). The first row whose words the text contains.
const DOWNLOAD_FAILURE_REASONS: readonly { words: readonly string[]; reason: string }[] = [
  {
    words: ['connect', 'network', 'resolve', 'timeout', 'timed out', 'internet', 'failed to start download'],
    reason: 'Pelko could not reach the download server. Check the internet connection, then try again.',
  },
  { words: ['status:', 'http'], reason: 'The download server did not send the file. Try again later.' },
  { words: ['disk', 'space', 'write', 'file'], reason: 'The model could not be saved on this computer. Check the free disk space, then try again.' },
  { words: ['invalid', 'validation', 'checksum', 'sha256'], reason: 'The downloaded file was damaged. Try again.' },
];

/** Why a download failed, in plain words for the guide's cards. */
export function plainDownloadFailure(error: string): string {
  const text = error.toLowerCase();
  return (
    DOWNLOAD_FAILURE_REASONS.find((kind) => kind.words.some((word) => text.includes(word)))?.reason ??
    'The download did not finish. Try again.'
  );
}

/** Whether a progress report means the download has finished. */
export function reportsDone(payload: { status?: string; progress?: number }): boolean {
  return payload.status === 'completed' || Number(payload.progress) >= 100;
}

// --- The guide's cards -----------------------------------------------------------

export type CardStatus = 'waiting' | 'downloading' | 'completed' | 'error';

export interface DownloadCard {
  status: CardStatus;
  progress: number;
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
  error?: string;
}

export function initialCard(downloaded: boolean, totalMb: number): DownloadCard {
  return downloaded
    ? { status: 'completed', progress: 100, downloadedMb: 0, totalMb, speedMbps: 0 }
    : { status: 'waiting', progress: 0, downloadedMb: 0, totalMb, speedMbps: 0 };
}

/** A figure of an event, or the one shown before when the event has none. */
const figure = (value: unknown, previous: number) => (typeof value === 'number' && Number.isFinite(value) ? value : previous);

export function cardAfterParakeetProgress(card: DownloadCard, p: ParakeetProgressPayload): DownloadCard {
  return {
    ...card,
    status: p.status === 'completed' ? 'completed' : 'downloading',
    progress: figure(p.progress, card.progress),
    downloadedMb: figure(p.downloaded_mb, card.downloadedMb),
    totalMb: figure(p.total_mb, card.totalMb),
    speedMbps: figure(p.speed_mbps, card.speedMbps),
    error: undefined,
  };
}

export function cardAfterBuiltinProgress(card: DownloadCard, p: BuiltinDownloadProgress): DownloadCard {
  const status: CardStatus = p.status === 'completed' ? 'completed' : p.status === 'error' ? 'error' : 'downloading';
  const total = p.total_mb || card.totalMb || builtinModelSizeMb(p.model);
  return {
    status,
    progress: figure(p.progress, card.progress),
    downloadedMb: figure(p.downloaded_mb, card.downloadedMb),
    totalMb: total,
    speedMbps: figure(p.speed_mbps, card.speedMbps),
    error: status === 'error' ? p.error || 'Download failed' : undefined,
  };
}

/**
 * The summary card once the chosen model or its presence is known: a present
 * model shows done; a card that showed done for a model that is not present
 * (the choice changed) waits again; an unknown total takes the model's size.
 */
export function syncSummaryCard(card: DownloadCard, downloaded: boolean, model: string): DownloadCard {
  let next = card;
  if (downloaded) next = { ...next, status: 'completed', progress: 100, error: undefined };
  else if (card.status === 'completed') next = { ...next, status: 'waiting', progress: 0 };
  if (next.totalMb === 0 && builtinModelSizeMb(model) > 0) next = { ...next, totalMb: builtinModelSizeMb(model) };
  return next;
}

// --- The window-wide download toasts ---------------------------------------------

export type ToastStatus = 'downloading' | 'completed' | 'error' | 'cancelled';

export interface DownloadToastEntry {
  modelName: string;
  displayName: string;
  progress: number;
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
  status: ToastStatus;
  error?: string;
  unitLabel: string;
}

export const PARAKEET_TOAST_NAME = 'Transcription Model (Parakeet)';

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function toastOfParakeetProgress(p: ParakeetProgressPayload): DownloadToastEntry {
  const status: ToastStatus = p.status === 'cancelled' ? 'cancelled' : reportsDone(p) ? 'completed' : 'downloading';
  return {
    modelName: p.modelName,
    displayName: PARAKEET_TOAST_NAME,
    progress: num(p.progress),
    downloadedMb: num(p.downloaded_mb),
    totalMb: num(p.total_mb) || PARAKEET_ONBOARDING_SIZE_MB,
    speedMbps: num(p.speed_mbps),
    status,
    unitLabel: 'MB',
  };
}

export function toastOfParakeetComplete(modelName: string): DownloadToastEntry {
  return {
    modelName,
    displayName: PARAKEET_TOAST_NAME,
    progress: 100,
    downloadedMb: PARAKEET_ONBOARDING_SIZE_MB,
    totalMb: PARAKEET_ONBOARDING_SIZE_MB,
    speedMbps: 0,
    status: 'completed',
    unitLabel: 'MB',
  };
}

export function toastOfParakeetError(modelName: string, error: string): DownloadToastEntry {
  return {
    modelName,
    displayName: PARAKEET_TOAST_NAME,
    progress: 0,
    downloadedMb: 0,
    totalMb: PARAKEET_ONBOARDING_SIZE_MB,
    speedMbps: 0,
    status: 'error',
    error: classifyDownloadError(error),
    unitLabel: 'MB',
  };
}

export function toastOfBuiltinProgress(p: BuiltinDownloadProgress): DownloadToastEntry {
  const status: ToastStatus = reportsDone(p)
    ? 'completed'
    : p.status === 'cancelled'
      ? 'cancelled'
      : p.status === 'error'
        ? 'error'
        : 'downloading';
  return {
    modelName: p.model,
    displayName: `Summary Model (${p.model})`,
    progress: num(p.progress),
    downloadedMb: num(p.downloaded_mb),
    totalMb: expectedModelSizeMb(num(p.total_mb), p.model),
    speedMbps: num(p.speed_mbps),
    status,
    ...(status === 'error' ? { error: classifyDownloadError(p.error || 'Download failed') } : {}),
    unitLabel: 'MiB',
  };
}

/** How long a toast stays up, by its entry's status. */
export const TOAST_DURATION_MS: Record<ToastStatus, number> = {
  downloading: Infinity,
  completed: 3000,
  cancelled: 5000,
  error: 10000,
};

/** "12.3" — the figures of the cards and toasts carry one decimal. */
export const oneDecimal = (value: number) => value.toFixed(1);
