// The transcription model settings: the engines' model lists with their
// downloads (progress, completion, cancel, errors), the downloads a previous
// visit left running, picking and deleting a model, a stored cloud provider,
// and the same panel in the home page's setup dialog.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });

type Status = string | Record<string, unknown>;
const whisper = (name: string, accuracy: string, speed: string, size_mb: number, status: Status = 'Missing') => ({
  name,
  path: `/models/ggml-${name}.bin`,
  size_mb,
  accuracy,
  speed,
  status,
  description: '',
});
const parakeet = (name: string, size_mb: number, status: Status = 'Missing') => ({
  name,
  path: `/models/${name}`,
  size_mb,
  quantization: 'int8',
  speed: 'Real time',
  status,
  description: 'A Parakeet model',
});

const TINY = whisper('tiny', 'Decent', 'Very Fast', 74);
const BASE = whisper('base', 'Good', 'Fast', 142);
const SMALL = whisper('small', 'Good', 'Medium', 466, 'Available');
const MEDIUM_Q5 = whisper('medium-q5_0', 'High', 'Medium', 514);

const usingWhisper = (model: string) => ({ api_get_transcript_config: { ok: { provider: 'localWhisper', model, apiKey: null } } });

interface OpenOptions {
  bridge?: FakeBridgeOptions;
  /** localStorage at start. */
  storage?: Record<string, string>;
  fakeClock?: boolean;
  path?: string;
}

async function openSettings({ bridge = {}, storage, fakeClock = false, path = '/settings?tab=Transcriptionmodels' }: OpenOptions) {
  const opened = await openPage(fakeClock ? await shared.clockSession() : shared.session, { bridge });
  if (storage) {
    await opened.page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (fakeClock) await opened.page.clock.install();
  await opened.page.goto(shared.server.origin + path);
  return opened;
}

const card = (page: Page, model: string) => page.locator(`[data-testid="model-card"][data-model="${model}"]`);
const toasts = (page: Page) => page.locator('[data-sonner-toast]');
const toastTexts = (page: Page) => toasts(page).allTextContents();
const calls = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const percent = (page: Page, model: string) => card(page, model).getByRole('progressbar').getAttribute('aria-valuenow');
const storedDownloads = (page: Page) => page.evaluate(() => localStorage.getItem('downloading-models'));

describe('the Whisper list', () => {
  it('puts a list of only tiny and base under "Advanced Models"; a Missing card does not pick', async () => {
    const { page, problems } = await openSettings({
      bridge: { replies: { ...usingWhisper('base'), whisper_get_available_models: { ok: [TINY, BASE] } } },
    });
    const advanced = page.getByRole('button', { name: 'Advanced Models' });
    await expect.poll(() => advanced.getAttribute('aria-expanded')).toBe('false');
    expect(await page.getByTestId('model-card').count()).toBe(0);

    await advanced.click();
    expect(await page.getByTestId('model-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-model')))).toEqual([
      'tiny',
      'base',
    ]);
    expect(await card(page, 'tiny').getByRole('button', { name: 'Whisper tiny', exact: true }).count()).toBe(1);
    expect(await card(page, 'base').getByRole('button', { name: 'Whisper base', exact: true }).count()).toBe(1);

    // The card's name button is disabled; a person clicks the card itself.
    await card(page, 'tiny').click({ position: { x: 8, y: 8 } });
    await page.waitForTimeout(200); // room for a save, were one sent
    expect(await calls(page, 'api_save_transcript_config')).toEqual([]);
    expect(await toastTexts(page)).toEqual([]);
    expect(problems.list).toEqual([]);
  });

  it('shows a quantised model with its wordings, badge and size', async () => {
    const { page } = await openSettings({
      bridge: { replies: { ...usingWhisper('small'), whisper_get_available_models: { ok: [SMALL, MEDIUM_Q5] } } },
    });
    const medium = card(page, 'medium-q5_0');
    await expect.poll(() => medium.textContent()).toContain('Moderate speed • Larger model, optimized');
    const text = await medium.textContent();
    for (const part of ['Medium', 'Balanced', '514MB', 'Capacity tier: High', 'Medium processing']) expect(text).toContain(part);
    expect(await page.getByText('Using Small for transcription').count()).toBe(1);
  });
});

describe('downloads', () => {
  it('draws progress at most every 300 ms unless it moved 5 points', async () => {
    const { page } = await openSettings({
      fakeClock: true,
      bridge: { replies: { ...usingWhisper('small'), whisper_get_available_models: { ok: [SMALL, TINY, BASE] } } },
    });
    await page.getByRole('button', { name: 'Advanced Models' }).click();
    await card(page, 'tiny').waitFor();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);

    await injectEvent(page, 'model-download-progress', { modelName: 'tiny', progress: 0 });
    await expect.poll(() => percent(page, 'tiny')).toBe('0');
    await page.clock.runFor(100);
    await injectEvent(page, 'model-download-progress', { modelName: 'tiny', progress: 2 });
    // Once a later report of another model is drawn, a drawn 2 % would show too.
    await injectEvent(page, 'model-download-progress', { modelName: 'base', progress: 50 });
    await expect.poll(() => percent(page, 'base')).toBe('50');
    expect(await percent(page, 'tiny')).toBe('0');
    await injectEvent(page, 'model-download-progress', { modelName: 'tiny', progress: 5 });
    await expect.poll(() => percent(page, 'tiny')).toBe('5');
    await page.clock.runFor(301);
    await injectEvent(page, 'model-download-progress', { modelName: 'tiny', progress: 6 });
    await expect.poll(() => percent(page, 'tiny')).toBe('6');
    expect(await card(page, 'tiny').textContent()).toContain('4.44MB / 74MB');
  });

  it('cleans stale stored downloads and shows a running one at 0 % until its next report', async () => {
    const { page } = await openSettings({
      storage: { 'downloading-models': JSON.stringify(['tiny', 'medium-q5_0']) },
      bridge: {
        replies: {
          ...usingWhisper('small'),
          whisper_get_available_models: { ok: [SMALL, { ...MEDIUM_Q5, status: { Downloading: { progress: 40 } } }, TINY] },
        },
      },
    });
    await expect.poll(() => percent(page, 'medium-q5_0')).toBe('0');
    expect(await card(page, 'medium-q5_0').textContent()).toContain('0MB / 514MB');
    // The stored set now holds only downloads started on this visit: none.
    expect(await storedDownloads(page)).toBe('[]');
    await page.getByRole('button', { name: 'Advanced Models' }).click();
    expect(await card(page, 'tiny').getByRole('button', { name: 'Download' }).count()).toBe(1);

    await injectEvent(page, 'model-download-progress', { modelName: 'medium-q5_0', progress: 42 });
    await expect.poll(() => percent(page, 'medium-q5_0')).toBe('42');
  });

  it('selects and saves a finished download; deleting the model in use leaves none selected', async () => {
    const { page, problems } = await openSettings({
      bridge: {
        replies: {
          ...usingWhisper('small'),
          whisper_get_available_models: { ok: [SMALL, TINY] },
          whisper_download_model: { ok: null },
          api_save_transcript_config: { ok: null },
          whisper_delete_corrupted_model: { ok: null },
        },
      },
    });
    await page.getByRole('button', { name: 'Advanced Models' }).click();
    await card(page, 'tiny').getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => percent(page, 'tiny')).toBe('0');
    expect(await calls(page, 'whisper_download_model')).toEqual([{ modelName: 'tiny' }]);
    expect(JSON.parse((await storedDownloads(page))!)).toEqual(['tiny']);
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining('Downloading Whisper tiny...'));

    await injectEvent(page, 'model-download-complete', { modelName: 'tiny' });
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining('🚀 Whisper tiny ready!'));
    await expect.poll(() => calls(page, 'api_save_transcript_config')).toEqual([
      { provider: 'localWhisper', model: 'tiny', apiKey: null },
    ]);
    await expect.poll(() => page.getByText('Using Whisper tiny for transcription').count()).toBe(1);
    expect(await card(page, 'tiny').getByRole('button', { name: 'Whisper tiny', exact: true }).getAttribute('aria-pressed')).toBe('true');

    // The reloaded list says what the engine says; the line naming the model in use goes.
    await card(page, 'tiny').hover();
    await card(page, 'tiny').getByRole('button', { name: 'Delete Whisper tiny' }).click();
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining('Whisper tiny deleted'));
    expect(await calls(page, 'whisper_delete_corrupted_model')).toEqual([{ modelName: 'tiny' }]);
    await expect.poll(() => page.getByText(/^Using .* for transcription$/).count()).toBe(0);
    expect(await page.getByRole('button', { pressed: true }).count()).toBe(0);
    expect(problems.list).toEqual([]);
  });

  it('treats a cancelled download as a cancel and a failed one as an error', async () => {
    const { page } = await openSettings({
      bridge: {
        replies: {
          ...usingWhisper('small'),
          whisper_get_available_models: { ok: [SMALL, TINY, BASE] },
          whisper_download_model: { ok: null },
          whisper_cancel_download: { ok: null },
        },
      },
    });
    await page.getByRole('button', { name: 'Advanced Models' }).click();
    await card(page, 'tiny').getByRole('button', { name: 'Download' }).click();
    await card(page, 'tiny').getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining('Whisper tiny download cancelled'));
    expect(await calls(page, 'whisper_cancel_download')).toEqual([{ modelName: 'tiny' }]);
    // The back end ends the cancelled download with an error of its own; a late report changes nothing.
    await injectEvent(page, 'model-download-error', { modelName: 'tiny', error: 'Download cancelled by user' });
    await injectEvent(page, 'model-download-progress', { modelName: 'tiny', progress: 30 });
    await injectEvent(page, 'model-download-error', { modelName: 'base', error: 'CANCELLED: Download cancelled by user' });
    await injectEvent(page, 'model-download-error', { modelName: 'base', error: 'Connection failed - Check your internet: timed out' });

    const failed = toasts(page).filter({ hasText: 'Failed to download Whisper base' });
    await expect.poll(() => failed.count()).toBe(1);
    expect(await failed.textContent()).toContain('Connection failed - Check your internet: timed out');
    expect(await failed.getByRole('button', { name: 'Retry' }).count()).toBe(1);
    expect(await toasts(page).filter({ hasText: 'Failed to download Whisper tiny' }).count()).toBe(0);
    expect(await card(page, 'tiny').getByRole('button', { name: 'Download' }).count()).toBe(1);
    expect(await card(page, 'tiny').getByRole('progressbar').count()).toBe(0);
    expect(await card(page, 'base').getByRole('button', { name: 'Retry' }).count()).toBe(1);
  });

  it('shows a download whose command reports the cancel as Missing, without an error', async () => {
    const { page } = await openSettings({
      bridge: {
        replies: {
          ...usingWhisper('small'),
          whisper_get_available_models: { ok: [SMALL, TINY] },
          whisper_download_model: { error: 'Failed to download model: Download cancelled by user' },
        },
      },
    });
    await page.getByRole('button', { name: 'Advanced Models' }).click();
    await card(page, 'tiny').getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => calls(page, 'whisper_download_model')).toHaveLength(1);
    await expect.poll(() => card(page, 'tiny').getByRole('button', { name: 'Download' }).count()).toBe(1);
    expect(await card(page, 'tiny').getByRole('button', { name: 'Retry' }).count()).toBe(0);
    expect(await storedDownloads(page)).toBe('[]');
  });
});

describe('picking a model', () => {
  const PARAKEET_LIST = [
    parakeet('parakeet-tdt-0.6b-v2-int8', 661, 'Available'),
    parakeet('parakeet-tdt-0.6b-v3-int8', 670, 'Available'),
  ];

  it.each<[string, { ok?: null; error?: string }, string]>([
    ['saved', { ok: null }, 'Switched to Compact'],
    ['refused', { error: 'The settings database is locked' }, 'Failed to save transcription model'],
  ])('reports the switch only once it is %s', async (_case, saveReply, expected) => {
    const { page } = await openSettings({
      bridge: {
        replies: {
          api_get_transcript_config: { ok: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null } },
          parakeet_get_available_models: { ok: PARAKEET_LIST },
          api_save_transcript_config: saveReply,
        },
      },
    });
    // The recommended model comes first, with its badge.
    await expect.poll(() => page.getByTestId('model-card').first().getAttribute('data-model')).toBe('parakeet-tdt-0.6b-v3-int8');
    expect(await card(page, 'parakeet-tdt-0.6b-v3-int8').getByText('Recommended').count()).toBe(1);
    await expect.poll(() => page.getByText('Using Lightning for transcription').count()).toBe(1);

    await card(page, 'parakeet-tdt-0.6b-v2-int8').getByText('Real time • Smaller size').click();
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining(expected));
    expect(await calls(page, 'api_save_transcript_config')).toEqual([
      { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v2-int8', apiKey: null },
    ]);
    if (saveReply.error) {
      expect(await toastTexts(page)).toContainEqual(expect.stringContaining('The settings database is locked'));
      expect(await toasts(page).filter({ hasText: 'Switched to' }).count()).toBe(0);
    }
  });

  it('closes the home page\'s setup dialog once a model is picked there', async () => {
    const { page } = await openSettings({
      path: '/',
      bridge: {
        replies: {
          parakeet_get_available_models: { ok: PARAKEET_LIST },
          api_save_transcript_config: { ok: null },
        },
      },
    });
    await page.getByRole('button', { name: 'Start recording', exact: true }).waitFor();
    await injectEvent(page, 'transcription-error', { error: 'x', userMessage: 'No model', actionable: true });
    const dialog = page.getByRole('dialog', { name: 'Speech Recognition Setup Required' });
    await expect.poll(() => dialog.getByRole('combobox', { name: 'Transcript Model' }).count()).toBe(1);
    await dialog.getByRole('button', { name: 'Compact', exact: true }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining('Switched to Compact'));
  });
});

describe('a stored cloud provider', () => {
  it('shows its model and the locked key field', async () => {
    const { page } = await openSettings({
      bridge: { replies: { api_get_transcript_config: { ok: { provider: 'groq', model: 'llama-3.3-70b-versatile', apiKey: null } } } },
    });
    const model = page.getByRole('combobox', { name: 'Model', exact: true });
    await expect.poll(() => model.textContent()).toBe('llama-3.3-70b-versatile');
    const key = page.getByRole('textbox', { name: 'API Key' });
    expect(await key.getAttribute('placeholder')).toBe('Enter your API key');
    expect(await key.getAttribute('type')).toBe('password');
    expect(await key.isEditable()).toBe(false);
    expect(await page.getByTestId('model-card').count()).toBe(0);

    await page.getByRole('button', { name: 'Unlock to edit' }).click();
    await key.fill('gsk-typed');
    await page.getByRole('button', { name: 'Show API key' }).click();
    expect(await key.getAttribute('type')).toBe('text');
    expect(await page.getByRole('button', { name: 'Lock to prevent editing' }).count()).toBe(1);
    // Nothing of the cloud branch goes to the back end.
    expect(await calls(page, 'api_save_transcript_config')).toEqual([]);
  });
});
