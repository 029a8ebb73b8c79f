// The values the pages send with their analytics events, on the fake bridge
// (which records every call): meeting_completed and user_activated after a
// recording is saved, with the meeting counters of the analytics store;
// transcript_copied from the meeting page with its count of the day;
// summary_exported for each export format; language_selected from the live
// transcript's language picker.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';
import { update as transcriptUpdate } from '../unit/fakeBackend';
import { scaled } from '../time-scale';

const shared = sharedBrowser({ closePages: true });
const url = (path: string) => shared.server.origin + path;
// A save waits for transcription to settle (about 4.5 s) and shows the saved meeting 2 s later.
const SAVE = { timeout: scaled(40_000) };

const ON = { analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true };
// What every event of the pages carries about the machine (Chromium on Linux x86-64).
const MACHINE = { platform: 'Linux', architecture: 'x86_64' };
const today = () => new Date().toISOString().slice(0, 10);
const daysAgo = (days: number) => new Date(Date.now() - days * 86_400_000 - 60_000).toISOString();

interface FakeBridgeHandle {
  trayStop(): void;
  storeFile(path: string): Record<string, unknown> | undefined;
}
const analyticsStore = (page: Page) =>
  page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__.storeFile('analytics.json'));
const trayStop = (page: Page) =>
  page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__.trayStop());

/** The properties of every track_event call for `name`, in order. */
const sent = async (page: Page, name: string) =>
  (await recordedCalls(page))
    .filter((c) => c.cmd === 'track_event' && c.args.eventName === name)
    .map((c) => c.args.properties as Record<string, string>);

async function open(path: string, options: FakeBridgeOptions, { recoveryOfferSeen = false } = {}) {
  const opened = await openPage(shared.session, { bridge: options });
  // This session's recovery offer was already seen: the copy a failed save
  // leaves is offered once it is two seconds old, and a slow run would meet
  // the offer's dialog over the page.
  if (recoveryOfferSeen) await opened.page.addInitScript(() => sessionStorage.setItem('recovery_dialog_shown', 'true'));
  await opened.page.goto(url(path));
  await expect.poll(() => opened.page.locator('main').count()).toBe(1);
  return opened;
}

describe('a saved recording', () => {
  // Three segments of "Segment number n": 9 words; the last ends at 5.5 s.
  const SEGMENTS = [0, 1, 2];
  const FIGURES = { duration_seconds: '5.5', transcript_segments: '3', transcript_word_count: '9', words_per_minute: '98.18' };

  const starts: [string, Record<string, unknown>, { meetingsToday: string; activated: boolean; total: number; daily: number }][] = [
    ['the first meeting', { ...ON, first_launch_date: daysAgo(3) }, { meetingsToday: '0', activated: true, total: 1, daily: 1 }],
    [
      'a fourth meeting, the third of the day',
      { ...ON, total_meetings: 3, daily_meeting_counts: { [today()]: 2, '2026-01-05': 1 } },
      { meetingsToday: '2', activated: false, total: 4, daily: 3 },
    ],
  ];
  it.each(starts)('after %s sends meeting_completed with its figures and counts it', async (_name, store, expected) => {
    const { page, problems } = await open('/', { recordingName: 'Design review', analyticsStore: store });
    await expect.poll(() => recordedCalls(page).then((c) => c.some((x) => x.cmd === 'start_analytics_session'))).toBe(true);
    await injectEvent(page, 'recording-started', { message: 'Recording started' }, { recording: true });
    for (const n of SEGMENTS) await injectEvent(page, 'transcript-update', transcriptUpdate(n, `Segment number ${n}`, 4242));
    await expect.poll(() => page.getByTestId('transcript-segment').count()).toBe(3);
    await trayStop(page);

    await expect.poll(() => sent(page, 'meeting_completed'), SAVE).toHaveLength(1);
    const [completed] = await sent(page, 'meeting_completed');
    const now = new Date();
    expect(completed).toEqual({
      ...FIGURES,
      meetings_today: expected.meetingsToday,
      day_of_week: String(now.getDay()),
      hour_of_day: String(now.getHours()),
      ...MACHINE,
    });
    await expect.poll(async () => (await analyticsStore(page))?.total_meetings).toBe(expected.total);
    const counted = (await analyticsStore(page))!;
    expect((counted.daily_meeting_counts as Record<string, number>)[today()]).toBe(expected.daily);
    if (store.daily_meeting_counts) expect((counted.daily_meeting_counts as Record<string, number>)['2026-01-05']).toBe(1);
    expect(Date.now() - Date.parse(counted.last_meeting_date as string)).toBeLessThan(120_000);
    // user_activated only for the first meeting: the filter keeps its two catalogue properties.
    await expect.poll(() => sent(page, 'user_activated')).toEqual(
      expected.activated ? [{ meetings_count: '1', days_since_install: '3' }] : [],
    );
    expect(problems.list).toEqual([]);
  });

  it('is counted with analytics off, and nothing is sent', async () => {
    const { page } = await open('/', {
      recordingName: 'Design review',
      analyticsStore: { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true },
    });
    await injectEvent(page, 'recording-started', { message: 'Recording started' }, { recording: true });
    await injectEvent(page, 'transcript-update', transcriptUpdate(0, 'Segment number 0', 4242));
    await trayStop(page);
    await expect.poll(async () => (await analyticsStore(page))?.total_meetings, SAVE).toBe(1);
    expect(((await analyticsStore(page))!.daily_meeting_counts as Record<string, number>)[today()]).toBe(1);
    expect((await recordedCalls(page)).filter((c) => c.cmd === 'track_event')).toEqual([]);
  });
});

const segment = (i: number, start: number, text: string) => ({
  id: `seg-${i}`,
  text,
  audioStartTime: start,
  audioEndTime: start + 4,
  timestamp: `00:${String(i).padStart(2, '0')}`,
});
const LAUNCH: FakeMeeting = {
  id: 'meeting-launch',
  title: 'Launch sync',
  segments: [
    segment(1, 0, 'We keep the September date'),
    segment(2, 8, 'Dana books the  launch venue'),
    segment(3, 16, 'Travel costs are checked'),
  ],
};
const OLLAMA = { provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', ollamaEndpoint: null };

describe('the meeting page', () => {
  it('sends transcript_copied with the segments, the words and the copies of the day, counted in the store', async () => {
    await shared.session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: shared.server.origin });
    const { page, problems } = await open('/meeting-details?id=meeting-launch', {
      meetings: [LAUNCH],
      analyticsStore: { ...ON, copy_counts: { '2026-01-05': { transcript: 4 } } },
      replies: { api_get_model_config: { ok: OLLAMA } },
    });
    await expect.poll(() => page.getByTestId('transcript-segment').count()).toBe(3);
    for (const copies of ['1', '2']) {
      await page.getByRole('button', { name: 'Copy Transcript' }).click();
      await expect.poll(async () => (await sent(page, 'transcript_copied')).length).toBe(Number(copies));
      expect((await sent(page, 'transcript_copied')).at(-1)).toEqual({
        copy_type: 'transcript',
        transcript_length: '3',
        word_count: '14',
        copy_count_today: copies,
        ...MACHINE,
      });
    }
    expect((await analyticsStore(page))!.copy_counts).toEqual({ '2026-01-05': { transcript: 4 }, [today()]: { transcript: 2 } });
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain('Dana books the  launch venue');
    expect(problems.list).toEqual([]);
  });

  it('sends summary_exported with the format of each export', async () => {
    const approved = (id: string, content: string) => ({ id, type: 'bullet', content, source_chunk_id: 'seg-1', status: 'approved' });
    const meeting: FakeMeeting = {
      ...LAUNCH,
      draft: { sections: [{ title: 'Decisions', blocks: [approved('b1', 'The beta ships in September')] }], action_items: [] },
      approved: { at: '2026-12-02T09:30:00+00:00', by: 'local-user' },
    };
    const { page, problems } = await open('/meeting-details?id=meeting-launch', {
      meetings: [meeting],
      analyticsStore: ON,
      replies: { api_get_model_config: { ok: OLLAMA } },
    });
    const formats: [string, string][] = [['Markdown (.md)', 'markdown'], ['Word (.docx)', 'docx'], ['PDF (.pdf)', 'pdf']];
    for (const [item, format] of formats) {
      await page.getByRole('button', { name: 'Export approved summary' }).click();
      const download = page.waitForEvent('download');
      await page.getByRole('menuitem', { name: item }).click();
      await download;
      await expect.poll(async () => (await sent(page, 'summary_exported')).at(-1)).toEqual({ export_format: format, ...MACHINE });
    }
    expect(await sent(page, 'summary_exported')).toHaveLength(3);
    expect(problems.list).toEqual([]);
  });
});

describe('the live transcript language picker', () => {
  // The picker is locked while a recording runs; a recording whose save failed
  // keeps its transcript panel, where the language can be chosen for the next one.
  it('sends language_selected with the kind of language chosen, never the language itself', async () => {
    const { page, problems } = await open('/', {
      recordingName: 'Design review',
      analyticsStore: ON,
      speechModels: { parakeet: 'ready', localWhisper: 'ready' },
      replies: { api_get_transcript_config: { ok: { provider: 'localWhisper', model: 'large-v3', apiKey: null } } },
      failures: { api_save_transcript: { times: 100, error: 'The disk is full' } },
    }, { recoveryOfferSeen: true });
    await expect.poll(() => recordedCalls(page).then((c) => c.some((x) => x.cmd === 'start_analytics_session'))).toBe(true);
    await injectEvent(page, 'recording-started', { message: 'Recording started' }, { recording: true });
    await injectEvent(page, 'transcript-update', transcriptUpdate(0, 'Segment number 0', 4242));
    await trayStop(page);
    await expect.poll(() => page.locator('[data-sonner-toast]').filter({ hasText: 'Recording save needs attention' }).count(), SAVE).toBe(1);
    await page.getByRole('button', { name: 'Language', exact: true }).click();
    const picker = page.getByLabel('Transcription Language');
    const choices: [string, Record<string, string>][] = [
      ['de', { language_code: 'specified', is_auto_detect: 'false', is_auto_translate: 'false' }],
      ['auto-translate', { language_code: 'auto-translate', is_auto_detect: 'false', is_auto_translate: 'true' }],
      ['auto', { language_code: 'auto', is_auto_detect: 'true', is_auto_translate: 'false' }],
    ];
    for (const [code, properties] of choices) {
      await picker.selectOption(code);
      await expect.poll(async () => (await sent(page, 'language_selected')).at(-1)).toEqual(properties);
    }
    expect(await sent(page, 'language_selected')).toHaveLength(3);
    expect(problems.list.filter((p) => !p.includes('The disk is full'))).toEqual([]);
  });
});
