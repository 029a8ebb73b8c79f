import { describe, expect, it } from 'vitest';
import {
  cardAfterBuiltinProgress,
  cardAfterParakeetProgress,
  classifyDownloadError,
  initialCard,
  syncSummaryCard,
  toastOfBuiltinProgress,
  toastOfParakeetError,
  toastOfParakeetProgress,
  type DownloadCard,
} from '../../src/logic/onboardingDownloads';
import { clampStep, progressOfCompleted, resumeStep, statusToSave } from '../../src/logic/onboardingSteps';

describe('classifyDownloadError', () => {
  it.each([
    ['Connection reset by peer', 'Network error - Check your internet connection'],
    ['NETWORK unreachable', 'Network error - Check your internet connection'],
    ['Failed to start download: no route', 'Network error - Check your internet connection'],
    ['Request timeout while writing file', 'Network error - Check your internet connection'],
    ['Download failed with status: 503', 'Server error - Download temporarily unavailable'],
    ['HTTP error 404 for model file', 'Server error - Download temporarily unavailable'],
    ['No space left on disk', 'Storage error - Check available disk space'],
    ['Failed to write model file', 'Storage error - Check available disk space'],
    ['Invalid checksum', 'File validation failed - Please retry download'],
    ['Model validation failed', 'File validation failed - Please retry download'],
    ['Download cancelled by user', 'Download cancelled by user'],
    ['', ''],
  ])('shows %j as %j', (error, shown) => {
    expect(classifyDownloadError(error)).toBe(shown);
  });
});

describe('steps', () => {
  it.each([
    [1, 1],
    [2, 2],
    [3, 3],
    [4, 4],
    [5, 3],
    [7, 3],
    [255, 3],
    [0, 1],
    [2.6, 2],
    [Number.NaN, 1],
    ['3', 1],
    [undefined, 1],
  ])('a stored step of %j resumes at %i', (stored, step) => {
    expect(resumeStep(stored)).toBe(step);
  });

  it.each([
    [-3, 1],
    [0, 1],
    [2, 2],
    [4, 4],
    [9, 4],
  ])('goToStep(%i) goes to %i', (asked, step) => {
    expect(clampStep(asked)).toBe(step);
  });

  it('saves the progress with the model flags, and the selection only when there is one', () => {
    const now = new Date('2026-12-18T09:30:00Z');
    const base = { currentStep: 2, completed: false, parakeetDownloaded: true, summaryModelDownloaded: false };
    expect(statusToSave({ ...base, selectedSummaryModel: 'gemma3:1b' }, now)).toEqual({
      version: '1.0',
      completed: false,
      current_step: 2,
      model_status: { parakeet: 'downloaded', summary: 'not_downloaded', selected_summary_model: 'gemma3:1b' },
      last_updated: '2026-12-18T09:30:00.000Z',
    });
    expect(statusToSave({ ...base, selectedSummaryModel: '' }, now).model_status).toEqual({
      parakeet: 'downloaded',
      summary: 'not_downloaded',
    });
  });

  it('takes a completed status as stored', () => {
    expect(
      progressOfCompleted({
        version: '1.0',
        completed: true,
        current_step: 4,
        model_status: { parakeet: 'downloaded', summary: 'not_downloaded', selected_summary_model: 'qwen3.5:4b' },
        last_updated: '2026-12-01T10:00:00+00:00',
      }),
    ).toEqual({ currentStep: 4, completed: true, parakeetDownloaded: true, summaryModelDownloaded: false, selectedSummaryModel: 'qwen3.5:4b' });
  });
});

describe('download cards', () => {
  const downloading: DownloadCard = { status: 'downloading', progress: 40, downloadedMb: 268, totalMb: 670, speedMbps: 8, error: undefined };

  it.each<[string, DownloadCard, Parameters<typeof cardAfterParakeetProgress>[1], Partial<DownloadCard>]>([
    ['takes the figures', initialCard(false, 670), { modelName: 'm', progress: 12, downloaded_mb: 80.4, total_mb: 670, speed_mbps: 3.2 }, { status: 'downloading', progress: 12, downloadedMb: 80.4, speedMbps: 3.2 }],
    ['keeps a figure the event lacks', downloading, { modelName: 'm', progress: 55 }, { status: 'downloading', progress: 55, downloadedMb: 268, speedMbps: 8 }],
    ['completes on the status', downloading, { modelName: 'm', progress: 100, status: 'completed' }, { status: 'completed', progress: 100 }],
  ])('transcription card: %s', (_name, card, payload, expected) => {
    expect(cardAfterParakeetProgress(card, payload)).toMatchObject(expected);
  });

  it.each<[string, DownloadCard, Parameters<typeof cardAfterBuiltinProgress>[1], Partial<DownloadCard>]>([
    ['takes the total of the event', initialCard(false, 0), { model: 'gemma3:1b', progress: 5, total_mb: 1000, status: 'downloading' }, { status: 'downloading', totalMb: 1000 }],
    ['else the size table', initialCard(false, 0), { model: 'gemma3:4b', progress: 5, status: 'downloading' }, { totalMb: 2374 }],
    ['keeps a known total', { ...downloading, totalMb: 1019 }, { model: 'gemma3:1b', progress: 60, status: 'downloading' }, { totalMb: 1019, progress: 60 }],
    ['errors with the text', downloading, { model: 'gemma3:1b', progress: 60, status: 'error', error: 'disk full' }, { status: 'error', error: 'disk full' }],
    ['completes', downloading, { model: 'gemma3:1b', progress: 100, status: 'completed' }, { status: 'completed', error: undefined }],
  ])('summary card: %s', (_name, card, payload, expected) => {
    expect(cardAfterBuiltinProgress(card, payload)).toMatchObject(expected);
  });

  it.each<[string, DownloadCard, boolean, string, Partial<DownloadCard>]>([
    ['a present model completes the card', initialCard(false, 0), true, 'gemma3:1b', { status: 'completed', progress: 100, totalMb: 1019 }],
    ['a card done for a model no longer present waits again', initialCard(true, 1019), false, 'gemma3:4b', { status: 'waiting', progress: 0, totalMb: 1019 }],
    ['a running download is left alone', downloading, false, 'gemma3:1b', downloading],
    ['an unknown model leaves the total unknown', initialCard(false, 0), false, 'other', { status: 'waiting', totalMb: 0 }],
  ])('summary card sync: %s', (_name, card, downloaded, model, expected) => {
    expect(syncSummaryCard(card, downloaded, model)).toMatchObject(expected);
  });
});

describe('download toasts', () => {
  it.each([
    [{ modelName: 'p', progress: 30, status: 'downloading' }, { status: 'downloading', totalMb: 670, downloadedMb: 0, unitLabel: 'MB' }],
    [{ modelName: 'p', progress: 100 }, { status: 'completed' }],
    [{ modelName: 'p', progress: 0, status: 'cancelled' }, { status: 'cancelled' }],
  ])('transcription progress %j', (payload, expected) => {
    expect(toastOfParakeetProgress(payload)).toMatchObject({ displayName: 'Transcription Model (Parakeet)', ...expected });
  });

  it('shows a transcription failure classified', () => {
    expect(toastOfParakeetError('p', 'Request timeout')).toMatchObject({ status: 'error', error: 'Network error - Check your internet connection', totalMb: 670 });
  });

  it.each([
    [{ model: 'qwen3.5:2b', progress: 10, status: 'downloading' }, { status: 'downloading', totalMb: 1221, unitLabel: 'MiB', displayName: 'Summary Model (qwen3.5:2b)' }],
    [{ model: 'qwen3.5:2b', progress: 10, total_mb: 1300, status: 'downloading' }, { totalMb: 1300 }],
    [{ model: 'qwen3.5:2b', progress: 100, status: 'downloading' }, { status: 'completed' }],
    [{ model: 'qwen3.5:2b', progress: 10, status: 'cancelled' }, { status: 'cancelled' }],
    [{ model: 'qwen3.5:2b', progress: 10, status: 'error' }, { status: 'error', error: 'Download failed' }],
    [{ model: 'qwen3.5:2b', progress: 10, status: 'error', error: 'HTTP 500' }, { status: 'error', error: 'Server error - Download temporarily unavailable' }],
  ])('summary progress %j', (payload, expected) => {
    expect(toastOfBuiltinProgress(payload)).toMatchObject({ modelName: 'qwen3.5:2b', ...expected });
  });
});
