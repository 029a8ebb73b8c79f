// The first-run guide on the fake bridge: a first run from the welcome to the
// main interface with the fake's downloads, a returning user resuming at the
// stored step, no save before the stored status is read, the retry guard, and
// the download toasts at the top right, and each step checked with axe-core
// against the WCAG 2.2 AA rules in both themes.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, RecordedCall } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });
const url = (path: string) => shared.server.origin + path;

const PARAKEET = 'parakeet-tdt-0.6b-v3-int8';

const stored = (current_step: number, selected?: string) => ({
  version: '1.0',
  completed: false,
  current_step,
  model_status: { parakeet: 'not_downloaded', summary: 'not_downloaded', ...(selected ? { selected_summary_model: selected } : {}) },
  last_updated: '2026-12-01T10:00:00+00:00',
});

const heading = (page: Page) => page.locator('h1').first().textContent();
const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
const downloadToasts = (page: Page) => page.getByTestId('download-toast');
const continueButton = (page: Page) => page.getByRole('button', { name: 'Continue' });

async function open(bridge: FakeBridgeOptions, { fakeClock = false, holdStatus = false } = {}) {
  const session = fakeClock ? await shared.clockSession() : shared.session;
  const opened = await openPage(session, { bridge });
  if (holdStatus) {
    await opened.page.addInitScript(() =>
      (window as unknown as { __FAKE_BRIDGE__: { hold(cmd: string, n: number): void } }).__FAKE_BRIDGE__.hold('get_onboarding_status', 5),
    );
  }
  if (fakeClock) await opened.page.clock.install();
  await opened.page.goto(url('/'));
  return opened;
}

describe('a first run', () => {
  it('creates the database, downloads both models and ends in the main interface', async () => {
    const { page, problems } = await open({ firstLaunch: true, onboarding: 'not-started', speechModels: { parakeet: 'missing' } });
    await expect.poll(() => heading(page)).toBe('Welcome to Pelko');
    await expect.poll(async () => (await callsOf(page, 'initialize_fresh_database')).length).toBe(1);
    expect(await page.getByRole('navigation', { name: 'Setup progress' }).count()).toBe(0);

    await page.getByRole('button', { name: 'Get Started' }).click();
    await expect.poll(() => heading(page)).toBe('Setup Overview');
    const dots = page.getByRole('navigation', { name: 'Setup progress' }).getByRole('listitem');
    expect(await dots.count()).toBe(3);
    expect(await page.getByText('Step 1 :  Download Transcription Engine').count()).toBe(1);

    await page.getByRole('button', { name: "Let's Go" }).click();
    await expect.poll(() => heading(page)).toBe('Getting things ready');
    await expect.poll(async () => (await callsOf(page, 'parakeet_download_model')).map((c) => c.args)).toEqual([{ modelName: PARAKEET }]);
    await expect
      .poll(async () => (await callsOf(page, 'builtin_ai_download_model')).map((c) => c.args))
      .toEqual([{ modelName: 'gemma3:1b' }]);
    const transcription = page.getByRole('region', { name: 'Transcription Engine' });
    await expect.poll(() => transcription.getByRole('img', { name: 'Downloaded' }).count()).toBe(1);
    expect(await transcription.textContent()).toContain('670.0 MB / 670.0 MB');
    const summary = page.getByRole('region', { name: 'Summary Engine' });
    await expect.poll(() => summary.getByRole('img', { name: 'Downloaded' }).count()).toBe(1);
    expect(await summary.textContent()).toContain('~1019 MiB');

    // Each model's progress in one toast at the top right.
    await expect.poll(() => downloadToasts(page).allTextContents()).toEqual(
      expect.arrayContaining([
        'Transcription Model (Parakeet)Download complete',
        'Summary Model (gemma3:1b)Download complete',
      ]),
    );
    expect(await page.locator('[data-sonner-toaster][data-y-position=top][data-x-position=right] [data-testid=download-toast]').count()).toBe(2);

    // What the document did before the reload is kept for the checks below.
    await page.evaluate(() =>
      addEventListener('pagehide', () =>
        sessionStorage.setItem('calls-before-reload', JSON.stringify((window as unknown as { __FAKE_BRIDGE__: { calls: RecordedCall[] } }).__FAKE_BRIDGE__.calls)),
      ),
    );
    await continueButton(page).click();
    await expect.poll(() => page.locator('aside').count()).toBe(1);
    expect(await page.locator('.onboarding-flow').count()).toBe(0);

    const before: RecordedCall[] = JSON.parse((await page.evaluate(() => sessionStorage.getItem('calls-before-reload'))) ?? '[]');
    expect(before.filter((c) => c.cmd === 'complete_onboarding').map((c) => c.args)).toEqual([{ model: 'gemma3:1b' }]);
    // Only the back end's completion stores a finished guide, after both models were set up.
    const saves = before.filter((c) => c.cmd === 'save_onboarding_status_cmd').map((c) => c.args.status as { completed: boolean });
    expect(saves.every((s) => s.completed === false)).toBe(true);
    const order = before.map((c) => c.cmd);
    expect(order.indexOf('complete_onboarding')).toBeGreaterThan(order.lastIndexOf('builtin_ai_is_model_ready'));
    const status = await page.evaluate(() =>
      (window as unknown as { __PELKO__: { invoke(cmd: string): Promise<unknown> } }).__PELKO__.invoke('get_onboarding_status'),
    );
    expect(status).toMatchObject({ completed: true, current_step: 4, model_status: { selected_summary_model: 'gemma3:1b' } });
    expect(problems.list).toEqual([]);
  });

  it('keeps the guide on the last step when completing fails', async () => {
    const { page } = await open({
      onboarding: 'not-started',
      builtinModelsReady: ['gemma3:1b'],
      replies: { get_onboarding_status: { ok: stored(3) }, complete_onboarding: { error: 'Failed to save builtin-ai model config: database is locked' } },
    });
    await expect.poll(() => heading(page)).toBe('Getting things ready');
    await expect.poll(() => continueButton(page).isEnabled()).toBe(true);
    await continueButton(page).click();
    await expect.poll(() => page.locator('[data-sonner-toast]').allTextContents()).toEqual(
      expect.arrayContaining([expect.stringContaining('Failed to complete setup')]),
    );
    expect(await heading(page)).toBe('Getting things ready');
    await expect.poll(() => continueButton(page).isEnabled()).toBe(true);
    expect(await page.locator('aside').count()).toBe(0);
  });
});

describe('a returning user', () => {
  it('resumes a stored step beyond the guide at the downloads, checking the models', async () => {
    const { page } = await open({
      builtinModelsReady: ['gemma3:1b'],
      replies: { get_onboarding_status: { ok: stored(7) } },
    });
    await expect.poll(() => heading(page)).toBe('Getting things ready');
    // Both models are present: nothing is downloaded and the guide may end.
    expect(await continueButton(page).isEnabled()).toBe(true);
    expect(await callsOf(page, 'parakeet_download_model')).toEqual([]);
    expect(await callsOf(page, 'builtin_ai_download_model')).toEqual([]);
    expect((await callsOf(page, 'builtin_ai_is_model_ready')).map((c) => c.args)).toEqual([{ modelName: 'gemma3:1b', refresh: true }]);
    // The corrected step is what is saved.
    await expect
      .poll(async () => (await callsOf(page, 'save_onboarding_status_cmd')).map((c) => c.args.status))
      .toEqual([
        expect.objectContaining({
          completed: false,
          current_step: 3,
          model_status: { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: 'gemma3:1b' },
        }),
      ]);

    // Another model's progress is that model's toast only.
    const summary = page.getByRole('region', { name: 'Summary Engine' });
    await injectEvent(page, 'builtin-ai-download-progress', { model: 'qwen3.5:4b', progress: 30, downloaded_mb: 784.2, status: 'downloading' });
    await expect.poll(() => downloadToasts(page).allTextContents()).toEqual([expect.stringContaining('Summary Model (qwen3.5:4b)')]);
    expect(await downloadToasts(page).first().textContent()).toContain('784.2 / 2614.0 MiB');
    expect(await summary.getByRole('img', { name: 'Downloaded' }).count()).toBe(1);
    expect(await summary.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');

    // A step done leads back to itself.
    await page.getByRole('button', { name: 'Back to step 2: Setup Overview' }).click();
    await expect.poll(() => heading(page)).toBe('Setup Overview');
  });

  it('shows a download that failed and then worked on Try Again as done, and Continue as Continue', async () => {
    const { page } = await open({
      speechModels: { parakeet: 'missing' },
      builtinModelsReady: ['gemma3:1b'],
      replies: { get_onboarding_status: { ok: stored(3) } },
      failures: { parakeet_download_model: { times: 1, error: 'Failed to download Parakeet model: connection reset by peer' } },
    });
    await expect.poll(() => heading(page)).toBe('Getting things ready');
    await injectEvent(page, 'parakeet-model-download-error', { modelName: PARAKEET, error: 'connection reset by peer' });
    const card = page.getByRole('region', { name: 'Transcription Engine' });
    await expect.poll(() => card.getByRole('button', { name: 'Try Again' }).count()).toBe(1);
    await expect.poll(() => continueButton(page).innerText()).toBe('Continue without the transcription model');

    await card.getByRole('button', { name: 'Try Again' }).click();
    await expect.poll(async () => (await callsOf(page, 'parakeet_retry_download')).map((c) => c.args)).toEqual([{ modelName: PARAKEET }]);
    await expect.poll(() => card.getByRole('img', { name: 'Downloaded' }).count()).toBe(1);
    expect(await card.getByRole('alert').count()).toBe(0);
    expect(await card.getByRole('button', { name: 'Try Again' }).count()).toBe(0);
    expect(await card.textContent()).toContain('670.0 MB / 670.0 MB');
    await expect.poll(() => continueButton(page).innerText()).toBe('Continue');
    expect(await continueButton(page).isEnabled()).toBe(true);

    // Continue ends the guide (the page then loads the main interface afresh).
    await page.evaluate(() =>
      addEventListener('pagehide', () =>
        sessionStorage.setItem('calls-before-reload', JSON.stringify((window as unknown as { __FAKE_BRIDGE__: { calls: RecordedCall[] } }).__FAKE_BRIDGE__.calls)),
      ),
    );
    await continueButton(page).click();
    await expect.poll(() => page.evaluate(() => sessionStorage.getItem('calls-before-reload') !== null)).toBe(true);
    const before: RecordedCall[] = JSON.parse((await page.evaluate(() => sessionStorage.getItem('calls-before-reload'))) ?? '[]');
    expect(before.filter((c) => c.cmd === 'complete_onboarding').map((c) => c.args)).toEqual([{ model: 'gemma3:1b' }]);
  });

  it('never saves before the stored status has been read', async () => {
    const { page } = await open(
      { builtinModelsReady: [], replies: { get_onboarding_status: { ok: stored(2, 'qwen3.5:2b') } } },
      { fakeClock: true, holdStatus: true },
    );
    await expect.poll(async () => (await callsOf(page, 'get_onboarding_status')).length).toBeGreaterThan(0);
    await page.clock.runFor(5000);
    expect(await callsOf(page, 'save_onboarding_status_cmd')).toEqual([]);
    expect(await page.getByTestId('shell-deciding').count()).toBe(1);

    await page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: { release(cmd: string): void } }).__FAKE_BRIDGE__.release('get_onboarding_status'));
    await expect.poll(() => heading(page)).toBe('Setup Overview');
    expect(await callsOf(page, 'save_onboarding_status_cmd')).toEqual([]);
    await page.clock.runFor(1000);
    await expect
      .poll(async () => (await callsOf(page, 'save_onboarding_status_cmd')).map((c) => c.args.status))
      .toEqual([
        expect.objectContaining({
          current_step: 2,
          model_status: { parakeet: 'downloaded', summary: 'not_downloaded', selected_summary_model: 'qwen3.5:2b' },
        }),
      ]);
  });

  it('sends one retry for presses within the guard time', async () => {
    const failed = 'Failed to download Parakeet model: connection reset by peer';
    const { page } = await open(
      {
        speechModels: { parakeet: 'missing' },
        builtinModelsReady: ['gemma3:1b'],
        replies: {
          get_onboarding_status: { ok: stored(3) },
          parakeet_download_model: { error: failed },
          parakeet_retry_download: { error: failed },
        },
      },
      { fakeClock: true },
    );
    await expect.poll(() => heading(page)).toBe('Getting things ready');
    await expect.poll(async () => (await callsOf(page, 'parakeet_download_model')).length).toBe(1);
    expect(await continueButton(page).isDisabled()).toBe(true);
    await injectEvent(page, 'parakeet-model-download-error', { modelName: PARAKEET, error: 'connection reset by peer' });

    const card = page.getByRole('region', { name: 'Transcription Engine' });
    // The card says the failure once, in plain words; the back end's text only under its details.
    await expect
      .poll(async () => (await card.getByRole('alert').innerText()).replace(/\n+/g, '\n'))
      .toBe(
        'Transcription Engine not downloaded\nPelko could not reach the download server. Check the internet connection, then try again.\nDetails\nTry Again',
      );
    const shownToasts = async () => {
      await page.clock.runFor(50);
      return (await page.locator('[data-sonner-toast]').allTextContents()).join('\n');
    };
    expect(await shownToasts()).toBe('');
    // With the download failed the person may go on.
    expect(await continueButton(page).isDisabled()).toBe(false);
    expect(await continueButton(page).innerText()).toBe('Continue without the transcription model');

    const retry = card.getByRole('button', { name: 'Try Again' });
    // From here on the page's time moves only when the test says so: the
    // guard time is counted on the page's clock, and a busy machine may take
    // longer than it between two presses.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await retry.click();
    await expect.poll(() => card.getByRole('alert').textContent()).toContain(failed);
    expect(await shownToasts()).toBe('');
    await retry.click();
    await page.clock.runFor(1500);
    await retry.click();
    expect((await callsOf(page, 'parakeet_retry_download')).map((c) => c.args)).toEqual([{ modelName: PARAKEET }]);

    await page.clock.runFor(600);
    await retry.click();
    await expect.poll(async () => (await callsOf(page, 'parakeet_retry_download')).length).toBe(2);
  });
});

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The WCAG 2.2 AA rules axe-core finds broken on the page, by rule and element. */
async function axeViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: Document, o: unknown): Promise<{ violations: { id: string; nodes: { target: unknown[] }[] }[] }> } }).axe;
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
      resultTypes: ['violations'],
    });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${JSON.stringify(n.target)} ${(n as { failureSummary?: string }).failureSummary ?? ''}`));
  });
}

describe('accessibility', () => {
  it.each(['light', 'dark'] as const)('every step passes the AA rules in the %s theme', async (colorScheme) => {
    const { page } = await openPage(shared.session, {
      colorScheme,
      bridge: {
        onboarding: 'not-started',
        speechModels: { parakeet: 'missing' },
        replies: { parakeet_download_model: { error: 'Failed to download Parakeet model: HTTP status: 503' } },
      },
    });
    await page.goto(url('/'));
    await expect.poll(() => heading(page)).toBe('Welcome to Pelko');
    const settle = () =>
      page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
            .map((a) => a.finished),
        ).then(() => undefined),
      );
    await settle();
    expect(await axeViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Get Started' }).click();
    await expect.poll(() => heading(page)).toBe('Setup Overview');
    await settle();
    expect(await axeViolations(page)).toEqual([]);
    await page.getByRole('button', { name: "Let's Go" }).click();
    await expect.poll(() => heading(page)).toBe('Getting things ready');
    // The transcription download fails (an error box; the guide shows no toast of it), the summary model downloads.
    await injectEvent(page, 'parakeet-model-download-error', { modelName: PARAKEET, error: 'HTTP status: 503' });
    await expect.poll(() => page.getByRole('button', { name: 'Try Again' }).count()).toBe(1);
    await expect.poll(() => downloadToasts(page).count()).toBe(1);
    await settle();
    expect(await axeViolations(page)).toEqual([]);
    await page.screenshot({ path: `/tmp/pelko-onboarding-step3-${colorScheme}.png` });
  });
});
