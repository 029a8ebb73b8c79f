// The configuration context's device-side state on the fake bridge, whose
// summary-language commands keep a meeting's languages in its recording
// folder and answer "local_fallback" for a meeting without one, as the back
// end does: the per-meeting keys of this device and the toolbar's toast that
// says a language was kept here; the default summary language a new meeting
// is given; and the migration of the stored beta flags.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';
import { update as transcriptUpdate } from '../unit/fakeBackend';
import { scaled } from '../time-scale';

const shared = sharedBrowser({ closePages: true });
const url = (path: string) => shared.server.origin + path;
const SAVE = { timeout: scaled(40_000) };
const OLLAMA = { provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', ollamaEndpoint: null };

/**
 * Opens `path` with only these local-storage values (the browser's storage
 * outlives a page), set once: a reload keeps what the page made of them.
 */
async function open(path: string, bridge: FakeBridgeOptions, local: Record<string, string> = {}) {
  const opened = await openPage(shared.session, { bridge: { replies: { api_get_model_config: { ok: OLLAMA } }, ...bridge } });
  await opened.page.addInitScript((values) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    localStorage.clear();
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, local);
  await opened.page.goto(url(path));
  return opened;
}

const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);
const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
const toast = (page: Page, title: string) => page.locator('[data-sonner-toast]').filter({ hasText: title });
const picker = (page: Page) => page.getByRole('dialog', { name: 'Pick summary language' });

/** The language the toolbar's picker marks as chosen, and the subtitle of its Auto entry. */
async function shownLanguage(page: Page) {
  await page.getByRole('button', { name: 'Set summary language' }).click();
  await expect.poll(() => picker(page).isVisible()).toBe(true);
  const chosen = await picker(page).locator('[aria-pressed=true]').first().innerText();
  const auto = await picker(page).getByRole('button', { name: /^Auto/ }).innerText();
  await page.keyboard.press('Escape');
  await expect.poll(() => picker(page).count()).toBe(0);
  return { chosen: chosen.split('\n')[0].trim(), autoSubtitle: auto.split('\n').slice(1).join(' ').trim() };
}

const segment = (i: number, start: number, text: string) => ({
  id: `seg-${i}`,
  text,
  audioStartTime: start,
  audioEndTime: start + 4,
  timestamp: `00:${String(i).padStart(2, '0')}`,
});
const meeting = (folder: string | null): FakeMeeting => ({
  id: 'meeting-launch',
  title: 'Launch sync',
  folder,
  segments: [segment(1, 0, 'We keep the September date'), segment(2, 8, 'Dana books the launch venue')],
});
const KEY = 'summaryLanguageFallback:meeting-launch';
const DEVICE_TOAST = 'Summary language saved on this device';
const DEVICE_TEXT = 'This meeting has no recording folder, so the preference cannot be written to meeting metadata.';

describe("a meeting's summary language", () => {
  const cases: [string, string | null, { kept: string | null; toast: boolean; autoSubtitle: string }][] = [
    [
      'without a recording folder is kept on this device, and the toolbar says so',
      null,
      { kept: 'de', toast: true, autoSubtitle: 'Saved on this device for folderless meetings' },
    ],
    [
      "with its recording folder is kept in the meeting's metadata, and a copy left on this device is removed",
      '/home/user/Music/pelko-recordings/Launch sync',
      { kept: null, toast: false, autoSubtitle: 'Uses dominant transcript language' },
    ],
  ];
  it.each(cases)('%s', async (_name, folder, expected) => {
    // A copy on this device from an earlier choice.
    const { page, problems } = await open('/meeting-details?id=meeting-launch', { meetings: [meeting(folder)] }, { [KEY]: 'fr' });
    await expect.poll(() => page.getByRole('button', { name: 'Set summary language' }).count()).toBe(1);
    // What the page reads first: the device's copy only for a meeting without a folder.
    await expect.poll(() => stored(page, KEY)).toBe(folder === null ? 'fr' : null);
    expect((await shownLanguage(page)).chosen).toBe(folder === null ? 'French (fr)' : 'Auto');

    await page.getByRole('button', { name: 'Set summary language' }).click();
    await picker(page).getByRole('textbox', { name: 'Search language' }).fill('germ');
    await picker(page).getByRole('button', { name: 'German (de)' }).click();
    await expect.poll(async () => (await callsOf(page, 'api_save_meeting_summary_language')).map((c) => c.args)).toEqual([
      { meetingId: 'meeting-launch', summaryLanguage: 'de' },
    ]);
    await expect.poll(() => toast(page, DEVICE_TOAST).count()).toBe(expected.toast ? 1 : 0);
    if (expected.toast) expect(await toast(page, DEVICE_TOAST).textContent()).toContain(DEVICE_TEXT);
    expect(await stored(page, KEY)).toBe(expected.kept);
    expect(await shownLanguage(page)).toEqual({ chosen: 'German (de)', autoSubtitle: expected.autoSubtitle });

    // After a reload the choice is read back from where it was kept.
    await page.reload();
    await expect.poll(() => page.getByRole('button', { name: 'Set summary language' }).count()).toBe(1);
    await expect.poll(async () => (await shownLanguage(page)).chosen).toBe('German (de)');
    expect(await stored(page, KEY)).toBe(expected.kept);
    expect(await toast(page, DEVICE_TOAST).count()).toBe(0);
    expect(problems.list).toEqual([]);
  });
});

describe('a new meeting from a recording', () => {
  const cases: [string, Record<string, string>, FakeBridgeOptions, { chosen: unknown[]; detected: boolean; warning: string | null }][] = [
    ['is given the pinned default summary language', { summaryLanguageDefault: 'de' }, {}, { chosen: ['de'], detected: false, warning: null }],
    ['without a default has its language detected', {}, {}, { chosen: [], detected: true, warning: null }],
    [
      'says so when its default could not be applied',
      { summaryLanguageDefault: 'de' },
      { failures: { api_save_meeting_summary_language: { times: 100, error: 'metadata.json is read-only' } } },
      { chosen: ['de'], detected: false, warning: 'Could not apply default summary language' },
    ],
  ];
  it.each(cases)('%s', async (_name, local, bridge, expected) => {
    const { page } = await open('/', { recordingName: 'Design review', ...bridge }, local);
    await expect.poll(() => page.locator('main').count()).toBe(1);
    await injectEvent(page, 'recording-started', { message: 'Recording started' }, { recording: true });
    await injectEvent(page, 'transcript-update', transcriptUpdate(0, 'Wir verschieben den Start auf Mai', 4242));
    await page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: { trayStop(): void } }).__FAKE_BRIDGE__.trayStop());
    await expect.poll(() => new URL(page.url()).pathname + new URL(page.url()).search, SAVE).toBe(
      '/meeting-details?id=meeting-saved-1&source=recording',
    );
    const chosen = (await callsOf(page, 'api_save_meeting_summary_language')).filter((c) => c.args.meetingId === 'meeting-saved-1');
    expect([...new Set(chosen.map((c) => c.args.summaryLanguage))]).toEqual(expected.chosen);
    expect((await callsOf(page, 'api_detect_transcript_summary_language')).length > 0).toBe(expected.detected);
    if (expected.warning) {
      await expect.poll(() => toast(page, expected.warning!).count()).toBe(1);
      expect(await toast(page, expected.warning).textContent()).toContain(
        'The meeting was saved, but the default summary language was not applied.',
      );
    } else {
      // The saved meeting's page shows the language it was given.
      await expect.poll(() => page.getByRole('button', { name: 'Set summary language' }).count()).toBe(1);
      expect((await shownLanguage(page)).chosen).toBe(expected.chosen.length ? 'German (de)' : 'Auto');
    }
  });
});

describe('the stored beta flags', () => {
  const cases: [string, string, Record<string, unknown> | 'unchanged'][] = [
    [
      'of a version before the pinned flags are read pinned and rewritten at once, unknown flags kept',
      JSON.stringify({ importAndRetranscribe: true, structuredSummaries: false, laterFlag: true }),
      { importAndRetranscribe: false, structuredSummaries: true, laterFlag: true, _v: 4 },
    ],
    [
      'of version 3 are rewritten as version 4',
      JSON.stringify({ importAndRetranscribe: true, _v: 3 }),
      { importAndRetranscribe: false, structuredSummaries: true, _v: 4 },
    ],
    ['of the current version are read pinned and left as stored', JSON.stringify({ importAndRetranscribe: true, _v: 4 }), 'unchanged'],
    ['that are not JSON are ignored and left as stored', '{importAndRetranscribe: true', 'unchanged'],
  ];
  it.each(cases)('%s', async (_name, before, after) => {
    const { page, problems } = await open('/', {}, { betaFeatures: before });
    await expect.poll(() => page.locator('main').count()).toBe(1);
    const written = await stored(page, 'betaFeatures');
    if (after === 'unchanged') expect(written).toBe(before);
    else expect(JSON.parse(written ?? 'null')).toEqual(after);
    // Import stays off whatever was stored: a dropped file is refused.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['RIFF'], 'meeting.wav', { type: 'audio/wav' }));
      const target = document.querySelector('main') ?? document.body;
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => toast(page, 'Beta feature disabled').count()).toBe(1);
    expect(problems.list).toEqual([]);
  });
});
