// The summary model settings: the model remembered per provider, the lists
// that stand in when a provider's list cannot be fetched, the API key that is
// typed, saved and then gone from the page, the custom server, Ollama and the
// built-in models.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, listenerCount, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });

type Replies = NonNullable<FakeBridgeOptions['replies']>;

const stored = (provider: string, model: string) => ({
  api_get_model_config: { ok: { provider, model, whisperModel: 'large-v3', ollamaEndpoint: null } },
});

// What every test's back end answers unless the test says otherwise: no key
// stored, no provider list reachable, an empty Ollama server, saves that work.
const BASE: Replies = {
  api_has_api_key: { ok: false },
  get_openai_models: { error: 'Invalid API key' },
  get_anthropic_models: { error: 'Invalid API key' },
  get_groq_models: { error: 'Invalid API key' },
  get_openrouter_models: { ok: [] },
  get_ollama_models: { ok: [] },
  api_save_model_config: { ok: null },
  api_get_custom_openai_config: { ok: null },
};

async function openSummarySettings(replies: Replies = {}) {
  const opened = await openPage(shared.session, { bridge: { replies: { ...BASE, ...replies } } });
  await opened.page.goto(shared.server.origin + '/settings?tab=summaryModels');
  await expect.poll(() => opened.page.getByRole('heading', { name: 'Model Settings' }).count()).toBe(1);
  return opened;
}

const providerSelect = (page: Page) => page.getByRole('combobox', { name: /^Provider/ });
const modelPicker = (page: Page) => page.getByRole('combobox', { name: /^Model/ });
const saveButton = (page: Page) => page.getByRole('button', { name: 'Save', exact: true });
const keyField = (page: Page) => page.getByLabel('API Key', { exact: true });
const toasts = (page: Page) => page.locator('[data-sonner-toast]');
const toastTexts = (page: Page) => toasts(page).allTextContents();
const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
const emittedConfigs = async (page: Page) =>
  (await callsOf(page, 'plugin:event|emit'))
    .filter((c) => c.args.event === 'model-config-updated')
    .map((c) => c.args.payload as Record<string, unknown>);

async function chooseProvider(page: Page, label: string) {
  await providerSelect(page).click();
  await page.getByRole('option', { name: label, exact: true }).click();
  await expect.poll(() => providerSelect(page).textContent()).toBe(label);
}

async function pickerModels(page: Page): Promise<string[]> {
  await modelPicker(page).click();
  const list = page.getByRole('listbox');
  await expect.poll(() => list.count()).toBe(1);
  const models = await list.getByRole('option').allTextContents();
  await page.keyboard.press('Escape');
  await expect.poll(() => list.count()).toBe(0);
  return models;
}

async function pickModel(page: Page, model: string) {
  await modelPicker(page).click();
  await page.getByRole('combobox', { name: 'Search models' }).fill(model);
  await page.getByRole('option', { name: model, exact: true }).click();
  await expect.poll(() => modelPicker(page).textContent()).toBe(model);
}

describe('models by provider', () => {
  it('remembers the model of each provider across a switch and back', async () => {
    const { page, problems } = await openSummarySettings({
      ...stored('claude', 'claude-sonnet-4-5-20250929'),
      get_anthropic_models: { ok: [{ id: 'claude-sonnet-4-5-20250929' }, { id: 'claude-opus-4-5-20251101' }] },
    });
    await expect.poll(() => modelPicker(page).textContent()).toBe('claude-sonnet-4-5-20250929');
    await pickModel(page, 'claude-opus-4-5-20251101');

    await chooseProvider(page, 'OpenAI');
    await expect.poll(() => modelPicker(page).textContent()).toBe('gpt-4o');
    await chooseProvider(page, 'Claude');
    await expect.poll(() => modelPicker(page).textContent()).toBe('claude-opus-4-5-20251101');

    const map = await page.evaluate(() => JSON.parse(localStorage.getItem('providerModelMap') ?? '{}'));
    expect(map).toMatchObject({ claude: 'claude-opus-4-5-20251101', openai: 'gpt-4o' });
    // Choosing is not saving.
    expect(await callsOf(page, 'api_save_model_config')).toEqual([]);
    expect(problems.list).toEqual([]);
  });

  it.each([
    ['openai', 'get_openai_models', ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'gpt-4', 'gpt-3.5-turbo', 'o1', 'o1-mini', 'o3', 'o3-mini']],
    ['claude', 'get_anthropic_models', ['claude-sonnet-4-5-20250929', 'claude-haiku-4-5-20251001', 'claude-opus-4-5-20251101', 'claude-3-5-sonnet-latest']],
    ['groq', 'get_groq_models', ['llama-3.3-70b-versatile', 'llama-3.1-70b-versatile', 'mixtral-8x7b-32768', 'gemma2-9b-it']],
  ])('%s offers its fall-back list when %s fails', async (provider, command, expected) => {
    const { page } = await openSummarySettings({ ...stored(provider, expected[1]) });
    await expect.poll(async () => (await callsOf(page, command)).length).toBeGreaterThan(0);
    expect(await pickerModels(page)).toEqual(expected);
    expect((await callsOf(page, command))[0].args).toEqual({ apiKey: null });
  });

  it('a broken memory of models is read as none and replaced on the next switch', async () => {
    const { page, problems } = await openSummarySettings(stored('openai', 'o3'));
    await page.evaluate(() => localStorage.setItem('providerModelMap', '{"openai":'));
    await chooseProvider(page, 'Groq');
    await expect.poll(() => modelPicker(page).textContent()).toBe('llama-3.3-70b-versatile');
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('providerModelMap')!))).toEqual({ openai: 'o3' });
    expect(problems.list).toEqual([]);
  });
});

describe('the API key', () => {
  it('locks against edits and shakes its lock when the locked field is clicked', async () => {
    const { page } = await openSummarySettings(stored('openai', 'gpt-4o'));
    await expect.poll(() => saveButton(page).isDisabled()).toBe(true);
    expect(await keyField(page).getAttribute('placeholder')).toBe('Enter your API key');
    expect(await page.getByRole('button', { name: 'Lock to prevent editing' }).count()).toBe(0);

    await keyField(page).fill('sk-typed-key');
    expect(await keyField(page).getAttribute('type')).toBe('password');
    await page.getByRole('button', { name: 'Show API key' }).click();
    expect(await keyField(page).getAttribute('type')).toBe('text');
    expect(await saveButton(page).isEnabled()).toBe(true);
    // The typed key asks the provider which models it may use.
    await expect.poll(async () => (await callsOf(page, 'get_openai_models')).at(-1)?.args).toEqual({ apiKey: 'sk-typed-key' });

    await page.getByRole('button', { name: 'Lock to prevent editing' }).click();
    const lock = page.getByRole('button', { name: 'Unlock to edit' });
    expect(await keyField(page).isDisabled()).toBe(true);
    await page.getByTestId('api-key-lock-layer').click();
    await expect.poll(() => lock.getAttribute('class')).toContain('animate-vibrate');
    await expect.poll(() => lock.getAttribute('class')).not.toContain('animate-vibrate');

    await lock.click();
    expect(await keyField(page).isEnabled()).toBe(true);
    await keyField(page).fill('');
    expect(await page.getByRole('button', { name: /Lock to prevent editing|Unlock to edit/ }).count()).toBe(0);
  });

  it.each([
    ['no key stored and none typed cannot be saved', false],
    ['a stored key and an empty field saves without a key', true],
  ])('%s', async (_what, keyStored) => {
    const { page } = await openSummarySettings({ ...stored('claude', 'claude-opus-4-5-20251101'), api_has_api_key: { ok: keyStored } });
    await expect.poll(() => keyField(page).getAttribute('placeholder')).toBe(
      keyStored ? 'Stored securely — enter to replace' : 'Enter your API key',
    );
    expect(await saveButton(page).isEnabled()).toBe(keyStored);
    if (!keyStored) return;

    await saveButton(page).click();
    await expect.poll(() => toastTexts(page)).toContain('Model settings saved successfully');
    expect((await callsOf(page, 'api_save_model_config')).map((c) => c.args)).toEqual([
      { provider: 'claude', model: 'claude-opus-4-5-20251101', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null },
    ]);
    const [announced] = await emittedConfigs(page);
    expect(announced).toMatchObject({ provider: 'claude', hasApiKey: true });
    expect(announced).not.toHaveProperty('apiKey');
  });

  it.each([
    ['saved', { ok: null }, 'Model settings saved successfully'],
    ['refused', { error: 'The credential store is locked' }, 'Failed to save model settings'],
  ])('a typed key %s goes to the back end once and stays nowhere else in the page', async (_what, reply, toastText) => {
    const key = 'sk-ant-secret-4242';
    const { page, problems } = await openSummarySettings({ ...stored('claude', 'claude-opus-4-5-20251101'), api_save_model_config: reply });
    await keyField(page).fill(key);
    await saveButton(page).click();
    await expect.poll(() => toastTexts(page)).toContain(toastText);

    const saves = await callsOf(page, 'api_save_model_config');
    expect(saves.map((c) => c.args.apiKey)).toEqual([key]);
    const saved = 'ok' in reply;
    if (saved) {
      expect(await keyField(page).inputValue()).toBe('');
      expect(await keyField(page).getAttribute('placeholder')).toBe('Stored securely — enter to replace');
      expect(await saveButton(page).isEnabled()).toBe(true);
      // Back and forth between providers does not bring it back either.
      await chooseProvider(page, 'Groq');
      await chooseProvider(page, 'Claude');
      expect(await keyField(page).inputValue()).toBe('');
    } else {
      // Kept for another try.
      expect(await keyField(page).inputValue()).toBe(key);
    }
    const events = await emittedConfigs(page);
    expect(events).toHaveLength(saved ? 1 : 0);
    expect(JSON.stringify(events)).not.toContain(key);
    const browserStorage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(browserStorage).not.toContain(key);
    expect(problems.list).toEqual([]);
  });
});

describe('a custom OpenAI-compatible server', () => {
  const CUSTOM = {
    ...stored('custom-openai', 'llama-3-70b'),
    api_get_custom_openai_config: {
      ok: { endpoint: 'http://localhost:8000/v1', model: 'llama-3-70b', hasApiKey: false, maxTokens: null, temperature: null, topP: null },
    },
    api_save_custom_openai_config: { ok: null },
  };

  it.each([
    ['empty advanced fields are sent as null', {}, { maxTokens: null, temperature: null, topP: null }],
    [
      'filled advanced fields are sent as numbers',
      { '#custom-max-tokens': '4096', '#custom-temperature': '0.7', '#custom-top-p': '0.9' },
      { maxTokens: 4096, temperature: 0.7, topP: 0.9 },
    ],
  ])('%s; a typed key is emptied once stored', async (_what, typed: Record<string, string>, advanced) => {
    const { page, problems } = await openSummarySettings(CUSTOM);
    await expect.poll(() => page.locator('#custom-endpoint').inputValue()).toBe('http://localhost:8000/v1');
    expect(await page.locator('#custom-model').inputValue()).toBe('llama-3-70b');
    expect(await modelPicker(page).count()).toBe(0);
    await page.getByRole('button', { name: 'Advanced Options' }).click();
    for (const [field, value] of Object.entries(typed)) await page.locator(field).fill(value);
    await page.locator('#custom-api-key').fill('sk-local-key');

    await saveButton(page).click();
    await expect.poll(() => toastTexts(page)).toContain('Model settings saved successfully');
    expect((await callsOf(page, 'api_save_custom_openai_config')).map((c) => c.args)).toEqual([
      { endpoint: 'http://localhost:8000/v1', apiKey: 'sk-local-key', model: 'llama-3-70b', ...advanced },
    ]);
    expect((await callsOf(page, 'api_save_model_config'))[0].args).toMatchObject({ provider: 'custom-openai', model: 'llama-3-70b' });
    expect(await page.locator('#custom-api-key').inputValue()).toBe('');
    expect(await page.locator('#custom-api-key').getAttribute('placeholder')).toBe('Stored securely — enter to replace');
    expect(JSON.stringify(await emittedConfigs(page))).not.toContain('sk-local-key');
    expect(problems.list).toEqual([]);
  });

  it.each([
    ['a reply with a message', { ok: { status: 'success', message: 'Connected to llama-3-70b' } }, 'Connected to llama-3-70b'],
    ['a reply without one', { ok: null }, 'Connection successful!'],
    ['a failure', { error: 'Connection test failed: HTTP 401' }, 'Connection test failed: HTTP 401'],
  ])('Test Connection with %s', async (_what, reply, expected) => {
    const { page } = await openSummarySettings({ ...CUSTOM, api_test_custom_openai_connection: reply });
    await expect.poll(() => page.locator('#custom-model').inputValue()).toBe('llama-3-70b');
    await page.locator('#custom-model').fill('  llama-3-70b  ');
    await page.getByRole('button', { name: 'Test Connection' }).click();
    await expect.poll(() => toastTexts(page)).toContain(expected);
    expect((await callsOf(page, 'api_test_custom_openai_connection')).map((c) => c.args)).toEqual([
      { endpoint: 'http://localhost:8000/v1', apiKey: null, model: 'llama-3-70b' },
    ]);

    // Without a model there is nothing to test, and nothing to save.
    await page.locator('#custom-model').fill('');
    expect(await page.getByRole('button', { name: 'Test Connection' }).isDisabled()).toBe(true);
    expect(await saveButton(page).isDisabled()).toBe(true);
  });
});

describe('Ollama', () => {
  it('an unreachable server shows how to install Ollama, without a toast for the first look', async () => {
    const { page, problems } = await openSummarySettings({
      get_ollama_models: { error: 'Cannot connect to Ollama: connection refused (os error 111)' },
    });
    const alert = page.getByRole('alert').filter({ hasText: 'Ollama is not installed or not running' });
    await expect.poll(() => alert.count()).toBe(1);
    expect(await toasts(page).count()).toBe(0);
    expect((await callsOf(page, 'get_ollama_models'))[0].args).toEqual({ endpoint: null });

    await alert.getByRole('button', { name: 'Download Ollama' }).click();
    await expect.poll(async () => (await callsOf(page, 'open_external_url')).length).toBe(1);
    expect((await callsOf(page, 'open_external_url'))[0].args.url).toMatch(/^https:\/\/ollama\.com\//);

    // Asked again by hand, the failure is told.
    await page.getByRole('button', { name: 'Custom Endpoint (optional)' }).click();
    await page.getByRole('button', { name: 'Fetch Models' }).click();
    await expect.poll(() => toastTexts(page)).toContain('Cannot connect to Ollama: connection refused (os error 111)');
    expect(problems.list).toEqual([]);
  });

  it('pulls the recommended model, shows its progress and fetches the list again when the pull ends', async () => {
    const { page, problems } = await openSummarySettings({ pull_ollama_model: { ok: null } });
    const listCalls = async () => (await callsOf(page, 'get_ollama_models')).length;
    await page.getByRole('button', { name: 'Download gemma3:1b (Recommended, ~800MB)' }).click();
    await expect.poll(async () => (await callsOf(page, 'pull_ollama_model')).map((c) => c.args)).toEqual([
      { modelName: 'gemma3:1b', endpoint: null },
    ]);
    await expect.poll(listCalls).toBe(2);

    await expect.poll(() => listenerCount(page, 'ollama-model-download-progress')).toBe(1);
    await injectEvent(page, 'ollama-model-download-progress', { modelName: 'gemma3:1b', progress: 37.6 });
    const busy = page.getByRole('button', { name: 'Downloading gemma3:1b...' });
    await expect.poll(() => busy.count()).toBe(1);
    expect(await busy.isDisabled()).toBe(true);
    expect(await page.getByRole('progressbar', { name: 'Downloading gemma3:1b' }).getAttribute('aria-valuenow')).toBe('38');

    await injectEvent(page, 'ollama-model-download-complete', { modelName: 'gemma3:1b' });
    await expect.poll(() => toastTexts(page)).toEqual(['Model gemma3:1b downloaded!Model is now ready to use']);
    await expect.poll(listCalls).toBe(3);
    expect(await page.getByRole('button', { name: 'Download gemma3:1b (Recommended, ~800MB)' }).count()).toBe(1);
    expect(problems.list).toEqual([]);
  });

  it('an ftp endpoint is invalid: marked red, never fetched, and the settings cannot be saved', async () => {
    const { page } = await openSummarySettings({
      get_ollama_models: { ok: [{ name: 'llama3.2:latest', id: 'a80c4f17acd5', size: '2.0 GB', modified: '2 days ago' }] },
    });
    await expect.poll(() => page.getByRole('button', { name: /llama3\.2:latest/ }).count()).toBe(1);
    expect(await saveButton(page).isEnabled()).toBe(true);

    await page.getByRole('button', { name: 'Custom Endpoint (optional)' }).click();
    await page.getByLabel(/Leave empty or enter a custom endpoint/).fill('ftp://192.168.1.50:11434');
    await expect.poll(() => page.getByRole('img', { name: 'Invalid endpoint URL' }).count()).toBe(1);
    expect(await page.getByRole('status').filter({ hasText: 'Endpoint changed.' }).count()).toBe(1);
    expect(await saveButton(page).isDisabled()).toBe(true);

    await page.getByRole('button', { name: 'Fetch Models' }).click();
    await expect.poll(() => toastTexts(page)).toContain('Invalid Ollama endpoint URL. Must start with http:// or https://');
    expect((await callsOf(page, 'get_ollama_models')).map((c) => c.args)).toEqual([{ endpoint: null }]);

    // Back to the address the list came from: its list and Save return.
    await page.getByLabel(/Leave empty or enter a custom endpoint/).fill('');
    await expect.poll(() => page.getByRole('button', { name: /llama3\.2:latest/ }).count()).toBe(1);
    expect(await saveButton(page).isEnabled()).toBe(true);
  });
});

describe('built-in models', () => {
  const MODELS = [
    {
      name: 'gemma3:1b',
      display_name: 'Gemma 3 1B',
      status: { type: 'not_downloaded' },
      size_mb: 1019,
      context_size: 32768,
      description: 'Fast and small',
      license_name: 'Gemma Terms of Use',
      license_url: 'https://ai.google.dev/gemma/terms',
    },
    {
      name: 'qwen3.5:2b',
      display_name: 'Qwen 3.5 2B',
      status: { type: 'available' },
      size_mb: 1221,
      context_size: 32768,
      description: 'Balanced',
      license_name: 'Apache 2.0',
      license_url: 'https://www.apache.org/licenses/LICENSE-2.0',
    },
  ];
  const card = (page: Page, name: string) => page.getByTestId(`builtin-model-${name}`);

  async function openBuiltin(download: { ok?: unknown; error?: string }) {
    const opened = await openSummarySettings({
      builtin_ai_list_models: { ok: MODELS },
      builtin_ai_download_model: download,
      builtin_ai_cancel_download: { ok: null },
    });
    const { page } = opened;
    await chooseProvider(page, 'Built-in AI (Offline, No API needed)');
    await expect.poll(() => card(page, 'gemma3:1b').count()).toBe(1);
    await expect.poll(() => listenerCount(page, 'builtin-ai-download-progress')).toBeGreaterThan(0);
    // The switch finds no remembered model, so the one on disk is chosen.
    await expect.poll(() => card(page, 'qwen3.5:2b').textContent()).toContain('Selected');
    return opened;
  }

  it.each([
    ['cancelled by the user shows only the cancel', 'CANCELLED: Download cancelled by user', ['Download of gemma3:1b cancelled']],
    ['failing shows the failure', 'No space left on device', ['Failed to download gemma3:1bNo space left on device']],
  ])('a download %s', async (_what, failure, expected) => {
    const { page, problems } = await openBuiltin({ error: failure });
    await card(page, 'gemma3:1b').getByRole('button', { name: 'Download' }).click();
    await expect.poll(async () => (await callsOf(page, 'builtin_ai_download_model')).map((c) => c.args)).toEqual([
      { modelName: 'gemma3:1b' },
    ]);
    if (failure.startsWith('CANCELLED:')) {
      await card(page, 'gemma3:1b').getByRole('button', { name: 'Cancel' }).click();
    }
    await expect.poll(() => toastTexts(page)).toEqual(expected);
    await page.waitForTimeout(200); // room for a late failure toast, were one shown
    expect(await toastTexts(page)).toEqual(expected);
    expect(problems.list).toEqual([]);
  });

  it('follows a download through its progress events to the end', async () => {
    const { page, problems } = await openBuiltin({ ok: null });
    const gemma = card(page, 'gemma3:1b');
    const progress = (p: number, status: string, figures = { downloaded_mb: 0, total_mb: 0, speed_mbps: 0 }) =>
      injectEvent(page, 'builtin-ai-download-progress', { model: 'gemma3:1b', progress: p, status, ...figures });

    await progress(42, 'downloading', { downloaded_mb: 428, total_mb: 1019, speed_mbps: 12.34 });
    await expect.poll(() => gemma.textContent()).toContain('Downloading... 42%');
    expect(await gemma.textContent()).toContain('428.0 MiB / 1019.0 MiB (12.3 MiB/s)');
    expect(await gemma.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('42');
    expect(await gemma.getByRole('button', { name: 'Cancel' }).count()).toBe(1);

    // Without figures the model's size stands in.
    await progress(43, 'downloading');
    await expect.poll(() => gemma.textContent()).toContain('Downloading... 43%~1019 MiB');

    await progress(0, 'error');
    await expect.poll(() => gemma.textContent()).toContain('An error occurred');
    expect(await gemma.getByRole('button', { name: 'Retry' }).count()).toBe(1);
    expect(await gemma.getByRole('progressbar').count()).toBe(0);

    const listed = (await callsOf(page, 'builtin_ai_list_models')).length;
    await progress(100, 'completed');
    await expect.poll(() => toastTexts(page)).toContain('Model gemma3:1b downloaded successfully');
    await expect.poll(async () => (await callsOf(page, 'builtin_ai_list_models')).length).toBe(listed + 1);
    expect(problems.list).toEqual([]);
  });
});
