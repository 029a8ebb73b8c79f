// The shell around every page: the sidebar's meeting list, its evidence
// search, renaming and deleting, dropped files, and the analytics choice.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { commandNames, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';

const shared = sharedBrowser();

const url = (path: string) => shared.server.origin + path;

const MEETINGS: FakeMeeting[] = [
  {
    id: 'meeting-2',
    title: 'Budget review',
    segments: [{ id: 'seg-b1', text: 'The budget for the autumn campaign is approved', audioStartTime: 3725 }],
  },
  {
    id: 'meeting-sample-0001',
    title: 'Sample — Q3 launch planning',
    segments: [{ id: 'seg-s1', text: 'We launch the beta in September', audioStartTime: 65 }],
  },
];

// A fake clock belongs to the whole browser context, so the tests that pause
// time get a browser of their own.

async function openShell(options: FakeBridgeOptions = {}, path = '/', { fakeClock = false } = {}) {
  const opened = await openPage(fakeClock ? await shared.clockSession() : shared.session, { bridge: { meetings: MEETINGS, ...options } });
  // The sample meeting is in the list: the product tour, already taken, must not cover the page.
  await opened.page.addInitScript(() => localStorage.setItem('pelko.onboardingTourCompleted', '1'));
  if (fakeClock) await opened.page.clock.install();
  await opened.page.goto(url(path));
  await opened.page.getByRole('button', { name: 'Expand sidebar' }).click();
  if (fakeClock) {
    // From here on time moves only when the test says so.
    const now = await opened.page.evaluate(() => Date.now());
    await opened.page.clock.pauseAt(now + 1000);
  }
  return opened;
}

// By test id: an open dialog hides the rest of the page from the accessibility tree.
const rows = (page: Page) => page.getByTestId('meeting-row');
const searchCalls = async (page: Page) =>
  (await recordedCalls(page)).filter((c) => c.cmd === 'api_search_evidence').map((c) => c.args.query);
const toast = (page: Page) => page.locator('[data-sonner-toast]');

function storeFile(page: Page, path: string) {
  return page.evaluate(
    (p) => (window as unknown as { __FAKE_BRIDGE__: { storeFile(p: string): unknown } }).__FAKE_BRIDGE__.storeFile(p),
    path,
  );
}

describe('the meeting list', () => {
  it('lists the meetings in the order of the back end and opens one', async () => {
    const { page, problems } = await openShell();
    await expect.poll(() => rows(page).allTextContents()).toEqual(['Budget review', 'Sample — Q3 launch planning']);
    await page.getByRole('button', { name: 'Sample — Q3 launch planning', exact: true }).click();
    await expect.poll(() => new URL(page.url()).pathname + new URL(page.url()).search).toBe(
      '/meeting-details?id=meeting-sample-0001',
    );
    expect(await page.getByRole('button', { name: 'Sample — Q3 launch planning', exact: true }).getAttribute('aria-current')).toBe(
      'page',
    );
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('is empty without a database and filled once one is created', async () => {
    const { page } = await openShell({ firstLaunch: true });
    await expect.poll(() => page.getByText('No meetings yet.').count()).toBe(1);
    await page.locator('#create').click();
    await expect.poll(() => rows(page).count()).toBe(2);
    await page.close();
  });
});

describe('the evidence search', () => {
  it('sends one query for keystrokes within 275 ms and shows the hit with its time', async () => {
    const { page } = await openShell({}, '/', { fakeClock: true });
    await page.getByRole('searchbox', { name: 'Search meeting evidence' }).pressSequentially('bud');
    await page.clock.runFor(274);
    expect(await searchCalls(page)).toEqual([]);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Searching local meeting evidence...');
    await page.clock.runFor(1);
    await expect.poll(() => searchCalls(page)).toEqual(['bud']);
    const hit = page.getByRole('button', { name: 'Open source in Budget review at 01:02:05' });
    await expect.poll(() => hit.count()).toBe(1);
    await hit.click();
    const target = new URL(page.url());
    expect(target.pathname).toBe('/meeting-details');
    expect([...target.searchParams.keys()]).toEqual(['id', 'segment', 'source', 'jump']);
    expect(target.searchParams.get('segment')).toBe('seg-b1');
    await page.close();
  });

  it('discards a slow reply to an older query', async () => {
    const { page } = await openShell({ searchDelayMs: { launch: 2000 } }, '/', { fakeClock: true });
    const box = page.getByRole('searchbox', { name: 'Search meeting evidence' });
    await box.fill('launch');
    await page.clock.runFor(300);
    await expect.poll(() => searchCalls(page)).toEqual(['launch']);
    await box.fill('budget');
    await page.clock.runFor(300);
    const results = page.getByRole('list', { name: 'Meeting search results' }).getByRole('button');
    await expect.poll(() => results.allTextContents()).toHaveLength(1);
    expect(await results.first().getAttribute('aria-label')).toContain('Budget review');
    await page.clock.runFor(2000);
    await page.waitForTimeout(300); // room for the late reply to show, were it applied
    expect((await results.allTextContents()).length).toBe(1);
    expect(await results.first().getAttribute('aria-label')).toContain('Budget review');
    await page.close();
  });

  const states: [string, FakeBridgeOptions, string, string][] = [
    ['one letter', {}, 'a', 'Type at least 2 letters or numbers to search.'],
    ['two letters apart', {}, 'a b', 'Type at least 2 letters or numbers to search.'],
    ['no hit', {}, 'zebra', 'No matching meeting evidence found.'],
    ['a failure', { replies: { api_search_evidence: { error: 'database is locked' } } }, 'zebra', 'Search could not be completed. Please try again.'],
  ];
  it.each(states)('says what happened for %s', async (_name, options, query, text) => {
    const { page } = await openShell(options);
    await page.getByRole('searchbox', { name: 'Search meeting evidence' }).fill(query);
    await expect.poll(() => page.getByText(text).count()).toBe(1);
    if (query.replace(/\s/g, '').length < 2) {
      await page.waitForTimeout(400);
      expect(await searchCalls(page)).toEqual([]);
    }
    // Clearing the box brings the meeting list back.
    await page.getByRole('button', { name: 'Clear meeting search' }).click();
    await expect.poll(() => rows(page).count()).toBe(2);
    await page.close();
  });
});

describe('renaming and deleting', () => {
  it('renames a meeting and refuses an empty title', async () => {
    const { page, problems } = await openShell();
    await rows(page).first().hover();
    await page.getByRole('button', { name: 'Edit meeting title' }).first().click();
    const field = page.getByRole('textbox', { name: 'Meeting Title' });
    expect(await field.inputValue()).toBe('Budget review');
    await field.fill('   ');
    await field.press('Enter');
    await expect.poll(() => toast(page).first().textContent()).toContain('Meeting title cannot be empty');
    expect(await commandNames(page)).not.toContain('api_save_meeting_title');
    await field.fill('  Budget review, final  ');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => rows(page).first().textContent()).toBe('Budget review, final');
    expect((await recordedCalls(page)).find((c) => c.cmd === 'api_save_meeting_title')?.args).toEqual({
      meetingId: 'meeting-2',
      title: 'Budget review, final',
    });
    await expect.poll(() => toast(page).allTextContents()).toContainEqual(expect.stringContaining('Meeting title updated successfully'));
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('keeps the dialog open with the reason when renaming fails', async () => {
    const { page } = await openShell({ replies: { api_save_meeting_title: { error: 'Meeting not found' } } });
    await rows(page).first().hover();
    await page.getByRole('button', { name: 'Edit meeting title' }).first().click();
    await page.getByRole('textbox', { name: 'Meeting Title' }).fill('Other');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => toast(page).first().textContent()).toContain('Failed to update meeting title');
    expect(await toast(page).first().textContent()).toContain('Meeting not found');
    expect(await page.getByRole('dialog').count()).toBe(1);
    expect(await rows(page).first().textContent()).toBe('Budget review');
    await page.close();
  });

  it('deletes the open meeting and returns home', async () => {
    const { page } = await openShell({}, '/settings');
    await page.getByRole('button', { name: 'Sample — Q3 launch planning' }).click();
    await rows(page).nth(1).hover();
    await page.getByRole('button', { name: 'Delete meeting' }).nth(1).click();
    const dialog = page.getByRole('dialog', { name: 'Confirm Delete' });
    expect(await dialog.textContent()).toContain('Unknown files you placed in the recording folder are retained.');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => rows(page).allTextContents()).toEqual(['Budget review']);
    await expect.poll(() => toast(page).first().textContent()).toContain('Meeting deleted successfully');
    // The window held no recovery copy of it, so the toast claims none removed.
    expect(await toast(page).first().textContent()).toContain('Pelko-managed database, search, and recording data was removed.');
    expect(await toast(page).first().textContent()).not.toContain('recovery');
    expect(new URL(page.url()).pathname).toBe('/');
    expect((await recordedCalls(page)).find((c) => c.cmd === 'api_delete_meeting')?.args).toEqual({
      meetingId: 'meeting-sample-0001',
    });
    await page.close();
  });

  it('stops with the reason when the recovery copies cannot be removed, and deletes nothing', async () => {
    const reason = 'The current workspace cannot be read';
    const { page } = await openShell({ failures: { api_get_current_workspace_id: { times: 100, error: reason } } });
    await rows(page).first().hover();
    await page.getByRole('button', { name: 'Delete meeting' }).first().click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => toast(page).first().textContent()).toContain('Failed to delete meeting');
    expect(await toast(page).first().textContent()).toContain(reason);
    expect((await recordedCalls(page)).filter((c) => c.cmd === 'api_delete_meeting')).toEqual([]);
    expect(await page.getByRole('dialog').count()).toBe(1);
    expect(await rows(page).count()).toBe(2);
    await page.close();
  });

  it('keeps the meeting and the dialog when deleting fails', async () => {
    const reason =
      'Meeting deletion did not complete; no success was reported. Check that the recording folder is under the configured Pelko recording location, close any application using its files, and retry.';
    const { page } = await openShell({ replies: { api_delete_meeting: { error: reason } } });
    await rows(page).first().hover();
    await page.getByRole('button', { name: 'Delete meeting' }).first().click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => toast(page).first().textContent()).toContain('Failed to delete meeting');
    expect(await toast(page).first().textContent()).toContain(reason);
    expect(await page.getByRole('dialog').count()).toBe(1);
    expect(await rows(page).count()).toBe(2);
    await page.close();
  });
});

describe('dropped files', () => {
  async function dropFile(page: Page) {
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['RIFF'], 'meeting.wav', { type: 'audio/wav' }));
      const target = document.querySelector('main') ?? document.body;
      const over = new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true });
      target.dispatchEvent(over);
      const drop = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true });
      target.dispatchEvent(drop);
      (window as unknown as { dropHandled: boolean[] }).dropHandled = [over.defaultPrevented, drop.defaultPrevented];
    });
    return page.evaluate(() => (window as unknown as { dropHandled: boolean[] }).dropHandled);
  }

  it('are refused with a toast on the main interface and ignored during onboarding', async () => {
    const { page } = await openShell();
    expect(await dropFile(page)).toEqual([true, true]);
    await expect.poll(() => toast(page).first().textContent()).toContain('Beta feature disabled');
    expect(await toast(page).first().textContent()).toContain(
      'Enable "Import Audio & Retranscribe" in Settings > Beta to use this feature.',
    );
    expect(page.url()).toBe(url('/'));
    await page.close();

    const guide = await openPage(shared.session, { bridge: { onboarding: 'not-started' } });
    await guide.page.goto(url('/'));
    await expect.poll(() => guide.page.locator('.onboarding-flow').count()).toBe(1);
    // Never opened by the web view, and no toast either.
    expect(await dropFile(guide.page)).toEqual([true, true]);
    await guide.page.waitForTimeout(300);
    expect(await toast(guide.page).count()).toBe(0);
    await guide.page.close();
  });
});

describe('analytics consent', () => {
  const ANALYTICS_COMMANDS = /analytics|^track_|^identify_user$/;

  const starts: [string, Record<string, unknown> | undefined, Record<string, unknown>][] = [
    ['a first start', undefined, { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true }],
    [
      'a choice stored before the default became off',
      { analyticsOptedIn: true },
      { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true },
    ],
    [
      'a choice to stay off',
      { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true },
      { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true },
    ],
  ];
  it.each(starts)('is off after %s and nothing is sent', async (_name, stored, after) => {
    const { page, problems } = await openShell({ analyticsStore: stored });
    await expect.poll(() => storeFile(page, 'analytics.json')).toEqual(after);
    await expect.poll(() => rows(page).count()).toBe(2);
    // The sidebar's connection report waits for analytics to come up; it never does.
    await page.waitForTimeout(500);
    expect((await commandNames(page)).filter((n) => ANALYTICS_COMMANDS.test(n))).toEqual([]);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('starts a shared.session, identifies the installation and sends only catalogue values once opted in', async () => {
    const { page } = await openShell({ analyticsStore: { analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true } });
    await expect.poll(() => commandNames(page)).toContain('track_daily_active_user');
    const calls = (await recordedCalls(page)).filter((c) => ANALYTICS_COMMANDS.test(c.cmd));
    expect(calls.map((c) => c.cmd).slice(0, 3)).toEqual(['init_analytics', 'identify_user', 'start_analytics_session']);
    const stored = (await storeFile(page, 'analytics.json')) as Record<string, unknown>;
    expect(stored.user_id).toMatch(/^user_\d+_[a-z0-9]{1,9}$/);
    const identify = calls.find((c) => c.cmd === 'identify_user')!;
    expect(identify.args.userId).toBe(stored.user_id);
    expect(Object.keys(identify.args.properties as object).sort()).toEqual(['architecture', 'platform']);
    expect(calls.filter((c) => c.cmd === 'track_user_first_launch')).toHaveLength(1);
    const events = calls.filter((c) => c.cmd === 'track_event').map((c) => c.args.eventName);
    expect(events).toEqual(expect.arrayContaining(['session_started', 'app_started']));
    await expect.poll(async () => (await recordedCalls(page)).some((c) => c.args.eventName === 'backend_connection')).toBe(true);
    await page.close();
  });
});
