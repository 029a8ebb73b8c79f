// The settings panes as a person uses them: the default audio devices, the
// consent reminder's record, the redaction record and the favourite summary
// languages. Each change is checked where it lands: the command the back end
// receives, the interface store file or localStorage.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });

type Tab = 'general' | 'recording' | 'summaryModels';

async function openSettings(tab: Tab, bridge: FakeBridgeOptions = {}, localStorageValues: Record<string, string> = {}) {
  const opened = await openPage(shared.session, { bridge });
  await opened.page.addInitScript((values) => {
    // Only on the first load: a test that reloads reads what the page stored.
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, localStorageValues);
  await opened.page.goto(`${shared.server.origin}/settings?tab=${tab}`);
  return opened;
}

const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);

function storeFile(page: Page, path: string) {
  return page.evaluate(
    (p) => (window as unknown as { __FAKE_BRIDGE__: { storeFile(p: string): unknown } }).__FAKE_BRIDGE__.storeFile(p),
    path,
  );
}

const visible = (page: Page, text: string) => page.getByText(text, { exact: true }).isVisible();
const switchNamed = (page: Page, name: string) => page.getByRole('switch', { name, exact: true });
const isChecked = (page: Page, name: string) => switchNamed(page, name).getAttribute('aria-checked');

// ---------------------------------------------------------------------------

describe('the default audio devices', () => {
  const SAVES = { set_recording_preferences: { ok: null } };
  const savedDevices = async (page: Page) =>
    (await callsOf(page, 'set_recording_preferences')).map((c) => {
      const p = c.args.preferences as Record<string, unknown>;
      return [p.preferred_mic_device, p.preferred_system_device];
    });
  const pick = async (page: Page, list: string, entry: string) => {
    await page.getByRole('combobox', { name: list }).click();
    await page.getByRole('option', { name: entry, exact: true }).click();
  };

  it('without input devices offers only the default microphone; an output device is stored by its selection value', async () => {
    const { page } = await openSettings('recording', {
      audioDevices: [{ name: 'Speakers', device_type: 'Output' }],
      replies: SAVES,
    });
    await expect.poll(() => visible(page, 'No microphone devices found')).toBe(true);
    expect(await visible(page, 'No system audio devices found')).toBe(false);

    await page.getByRole('combobox', { name: 'Microphone' }).click();
    expect(await page.getByRole('option').allTextContents()).toEqual(['Default Microphone']);
    await page.keyboard.press('Escape');

    await pick(page, 'System Audio', 'Speakers');
    await expect.poll(() => savedDevices(page)).toEqual([[null, 'Speakers (output)']]);
    await expect.poll(() => page.getByRole('combobox', { name: 'System Audio' }).textContent()).toBe('Speakers');

    await pick(page, 'System Audio', 'Default System Audio');
    await expect.poll(() => savedDevices(page)).toEqual([
      [null, 'Speakers (output)'],
      [null, null],
    ]);
  });

  it.each([
    ['Sony WH-1000XM4', 'bluetooth', 'true'],
    ['sony wh-1000xm4', 'bluetooth', 'true'],
    ['AirPods Pro', 'airpods', 'true'],
    ['USB Microphone', 'wired', 'false'],
  ])('reports the microphone %s to analytics as %s', async (name, category, bluetooth) => {
    const { page } = await openSettings('recording', {
      analyticsStore: { analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true },
      audioDevices: [
        { name, device_type: 'Input' },
        { name: 'Speakers', device_type: 'Output' },
      ],
      replies: { ...SAVES, get_recording_preferences: { ok: { preferred_system_device: 'Speakers (output)' } } },
    });
    // Analytics comes up in the background; an event sent before would be dropped.
    await expect.poll(async () => (await callsOf(page, 'start_analytics_session')).length).toBe(1);
    await pick(page, 'Microphone', name);
    await expect.poll(async () => (await callsOf(page, 'track_event')).map((c) => c.args).filter((a) => a.eventName === 'microphone_selected')).toEqual([
      { eventName: 'microphone_selected', properties: { device_category: category, is_bluetooth: bluetooth, has_system_audio: 'true' } },
    ]);
    expect(await savedDevices(page)).toEqual([[`${name} (input)`, 'Speakers (output)']]);
  });

  it('when the devices cannot be listed, says so and still offers the defaults', async () => {
    const { page } = await openSettings('recording', { replies: { get_audio_devices: { error: 'no audio server' } } });
    await expect.poll(() => page.getByRole('alert').filter({ hasText: 'Failed to load audio devices' }).textContent()).toBe(
      'Failed to load audio devices. Please check your system audio settings.',
    );
    await page.getByRole('combobox', { name: 'System Audio' }).click();
    expect(await page.getByRole('option').allTextContents()).toEqual(['Default System Audio']);
  });
});

// ---------------------------------------------------------------------------

describe('the recording consent pane', () => {
  const CONSENT = 'recording-consent.json';
  const ALWAYS_ASK = 'Show the consent reminder before each recording';
  const acknowledged = (value: boolean) => ({ [CONSENT]: { recordingConsentAcknowledged: value, recordingConsentAlwaysAsk: false } });

  it('on a fresh installation says the reminder is due and offers no Reset', async () => {
    const { page } = await openSettings('general');
    await expect.poll(() => visible(page, 'The consent reminder will be shown before your next recording.')).toBe(true);
    expect(await page.getByRole('button', { name: 'Reset' }).count()).toBe(0);
    expect(await isChecked(page, ALWAYS_ASK)).toBe('false');
  });

  it('after an acknowledgment, Reset makes the reminder due again', async () => {
    const { page } = await openSettings('general', { storeFiles: acknowledged(true) });
    await expect.poll(() => visible(page, 'You have acknowledged the consent reminder on this device.')).toBe(true);
    await page.getByRole('button', { name: 'Reset' }).click();
    await expect.poll(() => storeFile(page, CONSENT)).toEqual({ recordingConsentAcknowledged: false, recordingConsentAlwaysAsk: false });
    expect(await visible(page, 'The consent reminder will be shown before your next recording.')).toBe(true);
    expect(await page.getByRole('button', { name: 'Reset' }).count()).toBe(0);
  });

  it('writes the always-ask switch to the store file', async () => {
    const { page } = await openSettings('general', { storeFiles: acknowledged(true) });
    await switchNamed(page, ALWAYS_ASK).click();
    await expect.poll(() => storeFile(page, CONSENT)).toEqual({ recordingConsentAcknowledged: true, recordingConsentAlwaysAsk: true });
    await expect.poll(() => isChecked(page, ALWAYS_ASK)).toBe('true');
    expect(await switchNamed(page, ALWAYS_ASK).isEnabled()).toBe(true);
  });

  it.each([
    ['the always-ask switch', (page: Page) => switchNamed(page, ALWAYS_ASK).click(), 'recordingConsentAlwaysAsk'],
    ['Reset', (page: Page) => page.getByRole('button', { name: 'Reset' }).click(), 'recordingConsentAcknowledged'],
  ])('puts the previous values back when writing %s fails', async (_name, change, key) => {
    const { page } = await openSettings('general', {
      storeFiles: acknowledged(true),
      replies: { 'plugin:store|save': { error: 'No space left on device' } },
    });
    await expect.poll(() => visible(page, 'You have acknowledged the consent reminder on this device.')).toBe(true);
    await change(page);
    await expect.poll(async () => (await callsOf(page, 'plugin:store|set')).some((c) => c.args.key === key)).toBe(true);
    await expect.poll(() => switchNamed(page, ALWAYS_ASK).isEnabled()).toBe(true);
    expect(await isChecked(page, ALWAYS_ASK)).toBe('false');
    expect(await visible(page, 'You have acknowledged the consent reminder on this device.')).toBe(true);
    expect(await storeFile(page, CONSENT)).toEqual({ recordingConsentAcknowledged: true, recordingConsentAlwaysAsk: false });
    expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
  });
});

// ---------------------------------------------------------------------------

describe('the redaction pane', () => {
  const REDACT = 'Redact sensitive content';
  const PATTERNS = 'Built-in PII patterns';
  const termField = (page: Page) => page.getByRole('textbox', { name: 'Add a term to redact' });
  // Other panes of the tab have an Add button of their own.
  const addButton = (page: Page) => page.getByRole('group', { name: 'Custom terms' }).getByRole('button', { name: 'Add', exact: true });
  const removeTerm = (page: Page, term: string) => page.getByRole('button', { name: `Remove custom term ${term}`, exact: true });
  const writes = async (page: Page) => (await callsOf(page, 'api_set_redaction_config')).map((c) => c.args.config);
  const terms = (page: Page) => page.getByRole('list', { name: 'Custom terms' }).getByRole('listitem').allTextContents();
  const ON = { enabled: true, use_default_patterns: true, custom_terms: ['Project Falcon'] };

  it('that cannot be read shows only the warning', async () => {
    const { page } = await openSettings('general', { replies: { api_get_redaction_config: { error: 'database is locked' } } });
    await expect
      .poll(() => visible(page, 'Redaction settings could not be loaded. Your other preferences are unaffected — close and reopen Settings to try again.'))
      .toBe(true);
    expect(await switchNamed(page, REDACT).count()).toBe(0);
    expect(await switchNamed(page, PATTERNS).count()).toBe(0);
    expect(await termField(page).count()).toBe(0);
  });

  it('adds a term trimmed, and sends nothing for one already listed in another letter case', async () => {
    const { page } = await openSettings('general', { redaction: ON });
    await termField(page).fill('   ');
    expect(await addButton(page).isEnabled()).toBe(false);

    await termField(page).fill('PROJECT falcon');
    await termField(page).press('Enter');
    await expect.poll(() => termField(page).inputValue()).toBe('');

    await termField(page).fill('  Acme Corp  ');
    await addButton(page).click();
    await expect.poll(() => writes(page)).toEqual([{ ...ON, custom_terms: ['Project Falcon', 'Acme Corp'] }]);
    expect(await terms(page)).toEqual(['Project Falcon', 'Acme Corp']);
    expect(await termField(page).inputValue()).toBe('');
  });

  it.each([
    ['removing a term', (page: Page) => removeTerm(page, 'Project Falcon').click(), { ...ON, custom_terms: [] }],
    ['switching the patterns off', (page: Page) => switchNamed(page, PATTERNS).click(), { ...ON, use_default_patterns: false }],
    ['switching redaction off', (page: Page) => switchNamed(page, REDACT).click(), { ...ON, enabled: false }],
  ])('puts the previous record back when the back end refuses %s', async (_name, change, sent) => {
    const { page } = await openSettings('general', {
      redaction: ON,
      replies: { api_set_redaction_config: { error: 'Failed to save redaction configuration' } },
    });
    await change(page);
    await expect.poll(() => writes(page)).toEqual([sent]);
    await expect.poll(() => switchNamed(page, REDACT).isEnabled()).toBe(true);
    expect(await isChecked(page, REDACT)).toBe('true');
    expect(await isChecked(page, PATTERNS)).toBe('true');
    expect(await terms(page)).toEqual(['Project Falcon']);
  });

  it('while off shows the values with their controls disabled; switching on enables them unchanged', async () => {
    const { page } = await openSettings('general', { redaction: { ...ON, enabled: false } });
    await expect.poll(() => isChecked(page, REDACT)).toBe('false');
    const locked = async () => [
      await switchNamed(page, PATTERNS).isDisabled(),
      await removeTerm(page, 'Project Falcon').isDisabled(),
      await termField(page).isDisabled(),
    ];
    expect(await locked()).toEqual([true, true, true]);
    expect(await isChecked(page, PATTERNS)).toBe('true');
    expect(await terms(page)).toEqual(['Project Falcon']);

    await switchNamed(page, REDACT).click();
    await expect.poll(() => writes(page)).toEqual([ON]);
    await expect.poll(locked).toEqual([false, false, false]);
    expect(await addButton(page).isDisabled()).toBe(true); // nothing typed yet
  });
});

// ---------------------------------------------------------------------------

describe('the Summary Language card', () => {
  const RECENTS = 'summaryLanguageRecents';
  const DEFAULT = 'summaryLanguageDefault';
  const stored = (page: Page) =>
    page.evaluate(([r, d]) => ({ recents: JSON.parse(localStorage.getItem(r) ?? 'null'), pinned: localStorage.getItem(d) }), [RECENTS, DEFAULT]);
  const chips = (page: Page) => page.getByRole('list', { name: 'Quick-switch summary languages' }).getByRole('button', { name: /^(Pin|Unpin) / });
  const addLanguage = (page: Page) => page.getByRole('button', { name: '＋ Add language' });
  const picker = (page: Page) => page.getByRole('dialog', { name: 'Pick summary language' });
  const footer = (page: Page, text: string) => visible(page, text);

  it('pins and unpins a favourite as the default, and removing the pinned one clears it', async () => {
    const { page } = await openSettings('summaryModels', {}, { [RECENTS]: JSON.stringify(['de', 'fr']) });
    await expect.poll(() => footer(page, 'Click any language to set it as your default. Max 5 quick-switch options.')).toBe(true);

    await page.getByRole('button', { name: 'Pin German as default' }).click();
    await expect.poll(() => footer(page, 'Default: German - click it again to unset. Max 5 quick-switch options.')).toBe(true);
    expect(await stored(page)).toEqual({ recents: ['de', 'fr'], pinned: 'de' });
    expect(await page.getByRole('button', { name: 'Unpin German as default' }).getAttribute('title')).toBe('Click to unset as default');

    await page.getByRole('button', { name: 'Unpin German as default' }).click();
    await expect.poll(() => footer(page, 'Click any language to set it as your default. Max 5 quick-switch options.')).toBe(true);
    expect((await stored(page)).pinned).toBeNull();

    await page.getByRole('button', { name: 'Pin French as default' }).click();
    await page.getByRole('button', { name: 'Remove French' }).click();
    await expect.poll(() => stored(page)).toEqual({ recents: ['de'], pinned: null });
    expect(await chips(page).allTextContents()).toEqual(['German']);
    expect(await footer(page, 'Click any language to set it as your default. Max 5 quick-switch options.')).toBe(true);
  });

  it('adds languages through the picker, newest first, until five disable Add', async () => {
    const { page } = await openSettings('summaryModels', {}, { [RECENTS]: JSON.stringify(['de', 'fr', 'es']) });
    await addLanguage(page).click();
    // Settings lists every language, without favourites or Auto.
    await expect.poll(() => picker(page).isVisible()).toBe(true);
    expect(await picker(page).getByText('All Languages').count()).toBe(1);
    expect(await picker(page).getByText('Recently Used').count()).toBe(0);
    expect(await picker(page).getByRole('button').count()).toBe(30);
    expect(await picker(page).getByRole('button', { name: /^Auto/ }).count()).toBe(0);

    await page.keyboard.type('jap'); // the search field has the focus
    expect(await picker(page).getByRole('button').allTextContents()).toEqual(['Japanese (ja)']);
    await page.keyboard.type('zz');
    await expect.poll(() => picker(page).getByText('No matches').isVisible()).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => picker(page).count()).toBe(0);

    await addLanguage(page).click();
    await picker(page).getByRole('searchbox').or(picker(page).getByRole('textbox', { name: 'Search language' })).fill('KOR');
    await picker(page).getByRole('button', { name: 'Korean (ko)' }).click();
    await expect.poll(() => picker(page).count()).toBe(0);
    expect(await addLanguage(page).isEnabled()).toBe(true);

    await addLanguage(page).click();
    await picker(page).getByRole('button', { name: 'Italian (it)' }).click();
    await expect.poll(() => addLanguage(page).isDisabled()).toBe(true);
    expect(await chips(page).allTextContents()).toEqual(['Italian', 'Korean', 'German', 'French', 'Spanish']);
    expect((await stored(page)).recents).toEqual(['it', 'ko', 'de', 'fr', 'es']);

    await page.getByRole('button', { name: 'Remove Spanish' }).click();
    await expect.poll(() => addLanguage(page).isEnabled()).toBe(true);
  });
});

describe('stored settings that cannot be read', () => {
  it('leave the recording preferences unchangeable, so that nothing overwrites the stored record', async () => {
    const { page } = await openSettings('recording', {
      replies: { get_recording_preferences: { error: 'database is locked' } },
    });
    await expect.poll(() => page.getByRole('alert').filter({ hasText: 'Recording preferences could not be loaded' }).count()).toBe(1);
    expect(await switchNamed(page, 'Save Audio Recordings').isDisabled()).toBe(true);
    await expect.poll(() => page.getByRole('combobox', { name: 'Microphone' }).isDisabled()).toBe(true);
    // The reminder setting lives in its own file and still works.
    expect(await switchNamed(page, 'Recording Start Notification').isDisabled()).toBe(false);
    expect(await callsOf(page, 'set_recording_preferences')).toEqual([]);
  });

  it('leave the summary model unchangeable and say so', async () => {
    const { page } = await openSettings('summaryModels', {
      replies: { api_get_model_config: { error: 'database is locked' } },
    });
    await expect.poll(() => visible(page, 'Failed to load model settings')).toBe(true);
    await expect.poll(() => page.getByRole('alert').filter({ hasText: 'Model settings could not be loaded' }).count()).toBe(1);
    expect(await page.getByRole('combobox', { name: 'Provider' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Save', exact: true }).count()).toBe(0);
  });
});
