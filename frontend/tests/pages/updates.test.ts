// Updates on the fake bridge: the check shortly after start announces a newer
// version, the dialog shows it and installs it with progress (not closable
// while the installer downloads) and restarts; the tray's check; a failed
// installation; and the About dialog with its own check, in both themes
// without accessibility violations.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions } from './fake-bridge';
import { scaled } from '../time-scale';

const shared = sharedBrowser({ closePages: true });
const url = (path: string) => shared.server.origin + path;

const RELEASE = {
  rid: 41,
  available: true,
  currentVersion: '1.1.0',
  version: '1.2.0',
  date: '2026-12-01T10:00:00Z',
  body: 'Faster transcription\nA clearer review panel',
};
const withRelease = (release: object = RELEASE, more: FakeBridgeOptions['replies'] = {}): FakeBridgeOptions => ({
  replies: { 'plugin:updater|check': { ok: release }, ...more },
});

async function open(bridge: FakeBridgeOptions, { colorScheme = 'light' as 'light' | 'dark', paused = false } = {}) {
  // A fake clock belongs to the whole browser context: the tests that stop
  // time have a browser of their own, in which time stands still from before
  // the page loads and moves only when the test says so.
  const opened = await openPage(paused ? await shared.clockSession() : shared.session, { bridge, colorScheme });
  if (paused) {
    const start = Date.now();
    await opened.page.clock.install({ time: start });
    await opened.page.clock.pauseAt(start + 1000);
  }
  await opened.page.goto(url('/'));
  await expect.poll(() => opened.page.getByRole('heading', { level: 1 }).count()).toBe(1);
  return opened;
}

const toasts = (page: Page) => page.locator('[data-sonner-toast]');
const updateDialog = (page: Page) => page.getByRole('dialog', { name: /Update|Downloading/ });
const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
/** The automatic check two seconds after start has been made (so that it meets no check of the test's). */
const afterStartCheck = (page: Page) =>
  expect.poll(async () => (await callsOf(page, 'plugin:updater|check')).length, { timeout: scaled(10_000) }).toBeGreaterThan(0);
const finishDownload = (page: Page) =>
  page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: { finishUpdateDownload(): void } }).__FAKE_BRIDGE__.finishUpdateDownload());

async function startDownload(page: Page) {
  await page.getByRole('button', { name: 'Download & Install' }).click();
  // Progress events count once the page listens, which it does before it asks for the download.
  await expect.poll(async () => (await callsOf(page, 'plugin:updater|download_and_install')).length).toBe(1);
}

describe('the check after start', () => {
  it('asks the feed two seconds after the window opens and announces a newer version', async () => {
    const { page, problems } = await open(withRelease(), { paused: true });
    await page.clock.runFor(1900);
    expect(await callsOf(page, 'plugin:updater|check')).toEqual([]);
    await page.clock.runFor(200);
    // The toasts' code loads with the first toast, and it shows toasts on
    // timers of the paused clock.
    const toast = toasts(page).filter({ hasText: 'Update Available' });
    await expect
      .poll(async () => {
        await page.clock.runFor(100);
        return toast.count();
      })
      .toBe(1);
    expect(await toast.textContent()).toContain('Version 1.2.0 is now available');
    await toast.getByRole('button', { name: 'View Details' }).click();

    // The dialog's code loads on first use, and the page shows it on a timer
    // of the paused clock.
    const dialog = updateDialog(page);
    await expect
      .poll(async () => {
        await page.clock.runFor(100);
        return dialog.count();
      })
      .toBe(1);
    expect(await dialog.getByRole('heading').textContent()).toBe('Update Available');
    const text = await dialog.textContent();
    for (const part of ['A new version (1.2.0) is available', 'Current Version:1.1.0', 'New Version:1.2.0', 'Release Date:']) {
      expect(text).toContain(part);
    }
    expect(await dialog.getByTestId('release-notes').innerText()).toBe('Faster transcription\nA clearer review panel');
    // Opening the dialog asks the updater for the release once more, to install the current one.
    await expect.poll(async () => (await callsOf(page, 'plugin:updater|check')).length).toBe(2);

    await dialog.getByRole('button', { name: 'Later' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(problems.list).toEqual([]);
  });

  it('says nothing when the running version is the latest or the feed cannot be read', async () => {
    for (const bridge of [{}, { replies: { 'plugin:updater|check': { error: 'error sending request' } } }]) {
      const { page, problems } = await open(bridge, { paused: true });
      await page.clock.runFor(2100);
      await expect.poll(async () => (await callsOf(page, 'plugin:updater|check')).length).toBe(1);
      await page.clock.runFor(1000);
      expect(await toasts(page).count()).toBe(0);
      expect(await updateDialog(page).count()).toBe(0);
      expect(problems.list).toEqual([]);
      await page.close();
    }
  });
});

describe('installing', () => {
  it('shows the download progress, cannot be closed meanwhile, then restarts the application', async () => {
    const { page, problems } = await open(withRelease());
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('check-updates-from-tray')));
    const dialog = updateDialog(page);
    await expect.poll(() => dialog.count()).toBe(1);
    await startDownload(page);
    expect((await callsOf(page, 'plugin:updater|download_and_install'))[0].args).toEqual({ rid: 41 });

    await injectEvent(page, 'updater://download-progress', { event: 'Started', data: { contentLength: 2048 } });
    await injectEvent(page, 'updater://download-progress', { event: 'Progress', data: { chunkLength: 1024 } });
    await expect.poll(() => dialog.getByTestId('download-percentage').textContent()).toBe('50% complete');
    expect(await dialog.getByTestId('download-size').textContent()).toBe('1 KB / 2 KB');
    expect(await dialog.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
    expect(await dialog.getByRole('heading').textContent()).toBe('Downloading Update');
    expect(await dialog.textContent()).toContain('The app will restart automatically after installation');
    expect(await dialog.getByRole('button').count()).toBe(0);

    // Neither Escape nor a click beside the dialog closes it while the installer downloads.
    await page.keyboard.press('Escape');
    await page.mouse.click(20, 20);
    await injectEvent(page, 'updater://download-progress', { event: 'Progress', data: { chunkLength: 1024 } });
    await injectEvent(page, 'updater://download-progress', { event: 'Finished' });
    await expect.poll(() => dialog.getByTestId('download-percentage').textContent()).toBe('100% complete');
    expect(await dialog.count()).toBe(1);
    expect(await callsOf(page, 'plugin:process|restart')).toEqual([]);
    await finishDownload(page);
    await expect.poll(async () => (await callsOf(page, 'plugin:process|restart')).length).toBe(1);
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await toasts(page).filter({ hasText: 'Update installed successfully. The app will restart...' }).count()).toBe(1);
    expect(problems.list).toEqual([]);
  });

  it('shows a release without a date and a download of unknown size without figures', async () => {
    const { page } = await open(withRelease({ ...RELEASE, date: null }));
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('check-updates-from-tray')));
    const dialog = updateDialog(page);
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.textContent()).not.toContain('Release Date:');
    await startDownload(page);
    await injectEvent(page, 'updater://download-progress', { event: 'Started', data: { contentLength: null } });
    await injectEvent(page, 'updater://download-progress', { event: 'Progress', data: { chunkLength: 4096 } });
    await expect.poll(() => dialog.getByTestId('download-percentage').textContent()).toBe('0% complete');
    expect(await dialog.getByTestId('download-size').count()).toBe(0);
  });

  it('keeps the dialog open with the error when the installation fails', async () => {
    const { page, problems } = await open(
      withRelease(RELEASE, { 'plugin:updater|download_and_install': { error: 'signature verification failed' } }),
    );
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('check-updates-from-tray')));
    const dialog = updateDialog(page);
    await expect.poll(() => dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: 'Download & Install' }).click();
    await expect.poll(() => dialog.getByRole('heading').textContent()).toBe('Update Error');
    expect(await dialog.getByRole('alert').textContent()).toBe('signature verification failed');
    await expect.poll(() => toasts(page).filter({ hasText: 'Update failed: signature verification failed' }).count()).toBe(1);
    expect(await callsOf(page, 'plugin:process|restart')).toEqual([]);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(problems.list).toEqual([]);
  });

  it('shows nothing for a tray check that finds no newer version', async () => {
    const { page } = await open({});
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('check-updates-from-tray')));
    await expect.poll(async () => (await callsOf(page, 'plugin:updater|check')).length).toBe(1);
    // The reply (a task of its own) and the render after it.
    await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => done(null)), 0)));
    expect(await updateDialog(page).count()).toBe(0);
  });
});

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** WCAG 2.2 AA violations inside the open dialog. */
async function dialogViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: unknown, o: unknown): Promise<{ violations: { id: string; nodes: { target: unknown }[] }[] }> } }).axe;
    const result = await axe.run(
      { include: [['[role=dialog]']] },
      { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] }, resultTypes: ['violations'] },
    );
    return result.violations.map((v) => `${v.id}: ${JSON.stringify(v.nodes.map((n) => n.target))}`);
  });
}

describe('the About dialog', () => {
  it.each(['light', 'dark'] as const)('opens from the sidebar and checks for updates on request (%s theme)', async (colorScheme) => {
    const { page, problems } = await open({}, { colorScheme });
    await afterStartCheck(page);
    await page.getByRole('button', { name: 'About Pelko' }).click();
    const about = page.getByRole('dialog', { name: 'About Pelko' });
    await expect.poll(() => about.count()).toBe(1);
    expect(await about.getByRole('img', { name: 'Pelko logo' }).count()).toBe(1);
    expect(await about.getByTestId('about-version').textContent()).toBe(' v1.1.0');
    const text = await about.textContent();
    for (const part of [
      'Meetings captured and reviewed — entirely on your machine. No bots, no uploads, no account.',
      'Validation and storage notice: transcription quality varies by language',
      'Why Pelko',
      'Coming soon:',
      'Ready to push your business further?',
      'Acknowledgments',
      'Built by dovrane',
      'Usage Analytics',
    ]) {
      expect(text).toContain(part);
    }
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    expect(await dialogViolations(page)).toEqual([]);

    await about.getByRole('button', { name: 'whisper.cpp' }).click();
    await about.getByRole('button', { name: 'Chat with the dovrane team' }).click();
    await about.getByRole('button', { name: 'View Privacy Policy' }).click();
    await expect
      .poll(async () => (await callsOf(page, 'open_external_url')).map((c) => c.args.url))
      .toEqual(['https://github.com/ggml-org/whisper.cpp', 'https://dovrane.com', 'https://pelko.dovrane.com/privacy']);
    // The fake bridge refuses what the back end refuses: none of them was.
    expect(await toasts(page).filter({ hasText: 'Could not open' }).count()).toBe(0);

    await about.getByRole('button', { name: 'Check for Updates' }).click();
    await expect.poll(() => toasts(page).filter({ hasText: 'You are running the latest version' }).count()).toBe(1);
    expect(problems.list).toEqual([]);
  });

  it('opens its own update dialog when a newer version exists', async () => {
    const { page } = await open(withRelease());
    await afterStartCheck(page);
    await page.getByRole('button', { name: 'Pelko', exact: true }).click();
    const about = page.getByRole('dialog', { name: 'About Pelko' });
    await expect.poll(() => about.count()).toBe(1);
    await about.getByRole('button', { name: 'Check for Updates' }).click();
    const dialog = page.getByRole('dialog', { name: 'Update Available' });
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.textContent()).toContain('A new version (1.2.0) is available');
    expect(await dialogViolations(page)).toEqual([]);
    await dialog.getByRole('button', { name: 'Later' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await about.getByTestId('about-update-available').textContent()).toBe('Update available: v1.2.0');
  });

  it('reports a failed check in a toast', async () => {
    const { page } = await open({ replies: { 'plugin:updater|check': { error: 'error sending request' } } });
    await afterStartCheck(page);
    await page.getByRole('button', { name: 'About Pelko' }).click();
    await page.getByRole('button', { name: 'Check for Updates' }).click();
    await expect
      .poll(() => toasts(page).filter({ hasText: 'Failed to check for updates: error sending request' }).count())
      .toBe(1);
  });
});
