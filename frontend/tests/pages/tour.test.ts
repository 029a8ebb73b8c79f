// The product tour on the fake bridge: it offers itself once on the sample
// meeting, walks the transcript, a summary block and the record button, and
// ends (taken, skipped or dismissed) with the completed mark; it replays from
// the settings page.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { commandNames, openPage, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });
const KEY = 'pelko.onboardingTourCompleted';
const OLLAMA = { provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', ollamaEndpoint: null };

const SAMPLE: FakeMeeting = {
  id: 'meeting-sample-0001',
  title: 'Sample — Q3 launch planning',
  segments: [
    { id: 'seg-1', text: 'We launch the beta in September', audioStartTime: 5, audioEndTime: 9, timestamp: '00:05' },
    { id: 'seg-2', text: 'Marketing needs two weeks for the announcement', audioStartTime: 12, audioEndTime: 16, timestamp: '00:12' },
  ],
  draft: {
    sections: [
      {
        title: 'Decisions',
        blocks: [
          { id: 'b1', type: 'bullet', content: 'The beta launches in September', source_chunk_id: 'seg-1', status: 'draft' },
          { id: 'b2', type: 'bullet', content: 'Marketing gets two weeks', source_chunk_id: 'seg-2', status: 'draft' },
        ],
      },
    ],
    action_items: [],
  },
};
const OTHER: FakeMeeting = { id: 'meeting-7', title: 'Budget review', segments: [] };

/** Opens a path with the completed mark as given (null: absent) at the first load. */
async function openApp(path: string, { stored = null as string | null, bridge = {} as FakeBridgeOptions, width = 1100 } = {}) {
  const opened = await openPage(shared.session, {
    bridge: { meetings: [OTHER, SAMPLE], ...bridge, replies: { api_get_model_config: { ok: OLLAMA }, ...bridge.replies } },
  });
  await opened.page.setViewportSize({ width, height: 700 });
  await opened.page.addInitScript(
    ([key, value]) => {
      if (sessionStorage.getItem('tour-test-seeded')) return;
      sessionStorage.setItem('tour-test-seeded', '1');
      if (value === null) localStorage.removeItem(key as string);
      else localStorage.setItem(key as string, value);
    },
    [KEY, stored] as const,
  );
  await opened.page.goto(shared.server.origin + path);
  return opened;
}

const welcome = (page: Page) => page.getByRole('dialog', { name: 'This is what Pelko does.' });
const step = (page: Page, n: number) => page.getByRole('dialog', { name: `Product tour, step ${n} of 3` });
const completedMark = (page: Page) => page.evaluate((key) => localStorage.getItem(key), KEY);
const route = (page: Page) => new URL(page.url()).pathname + new URL(page.url()).search;

/** Whether the ring is drawn 8 px outside the first element with the anchor. */
function ringAround(page: Page, anchor: string) {
  return page.evaluate((a) => {
    const ring = document.querySelector('[data-testid=tour-highlight]')?.getBoundingClientRect();
    const target = document.querySelector(`[data-tour="${a}"]`)?.getBoundingClientRect();
    if (!ring || !target) return false;
    const near = (x: number, y: number) => Math.abs(x - y) < 1;
    return near(ring.left, target.left - 8) && near(ring.top, target.top - 8) && near(ring.right, target.right + 8) && near(ring.bottom, target.bottom + 8);
  }, anchor);
}

/** Whether the step card stays clear of the element it points at. */
function cardBeside(page: Page, anchor: string) {
  return page.evaluate((a) => {
    const card = document.querySelector('[data-testid=tour-card]')!.getBoundingClientRect();
    const target = document.querySelector(`[data-tour="${a}"]`)!.getBoundingClientRect();
    return card.right <= target.left || card.left >= target.right || card.bottom <= target.top || card.top >= target.bottom;
  }, anchor);
}

/** Notes every element that is given the pulse class from now on (the class goes again after 2.4 s). */
const watchPulse = (page: Page) =>
  page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __pulsed: string[] }).__pulsed = seen;
    new MutationObserver((changes) => {
      for (const c of changes) {
        const el = c.target as Element;
        if (el.classList.contains('pelko-tour-pulse')) seen.push(el.getAttribute('data-tour') ?? el.tagName);
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });
  });

/** Whether the record button pulsed and holds the focus. */
const recordButtonPulsed = (page: Page) =>
  page.evaluate(() => {
    const button = document.querySelector('[data-tour="record-button"]');
    const pulsed = (window as unknown as { __pulsed: string[] }).__pulsed;
    return button === document.activeElement && pulsed.includes('record-button');
  });

/** Waits until the page has stopped asking the back end for anything. */
async function settled(page: Page) {
  let count = -1;
  await expect
    .poll(async () => {
      const now = (await commandNames(page)).length;
      const quiet = now === count;
      count = now;
      return quiet;
    })
    .toBe(true);
}

describe('the tour on its own', () => {
  it('opens the sample meeting, walks its three steps and ends at the record button', async () => {
    const { page, problems } = await openApp('/');
    await expect.poll(() => welcome(page).isVisible()).toBe(true);
    expect(route(page)).toBe('/meeting-details?id=meeting-sample-0001');
    await welcome(page).getByRole('button', { name: 'Take a 30-second tour' }).click();

    await expect.poll(() => ringAround(page, 'transcript-panel')).toBe(true);
    expect(await step(page, 1).getByText('Everything starts with the transcript.').isVisible()).toBe(true);
    expect(await step(page, 1).getByRole('button', { name: 'Back' }).count()).toBe(0);
    expect(await cardBeside(page, 'transcript-panel')).toBe(true);

    await step(page, 1).getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => ringAround(page, 'summary-approve-block')).toBe(true);
    expect(await page.locator('[data-tour="summary-approve-block"]').textContent()).toContain('The beta launches in September');
    await expect.poll(() => cardBeside(page, 'summary-approve-block')).toBe(true);
    await step(page, 2).getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => step(page, 1).count()).toBe(1);
    await step(page, 1).getByRole('button', { name: 'Next' }).click();
    await step(page, 2).getByRole('button', { name: 'Next' }).click();

    await expect.poll(() => ringAround(page, 'record-button')).toBe(true);
    expect(await step(page, 3).getByRole('button', { name: 'Next' }).count()).toBe(0);
    expect(await completedMark(page)).toBeNull();
    await watchPulse(page);
    await step(page, 3).getByRole('button', { name: 'Start recording' }).click();

    await expect.poll(() => page.getByTestId('tour-overlay').count()).toBe(0);
    expect(await completedMark(page)).toBe('1');
    await expect.poll(() => recordButtonPulsed(page)).toBe(true);
    expect((await commandNames(page)).filter((n) => n.includes('start_recording'))).toEqual([]);
    expect(problems.list).toEqual([]);
  });

  it.each([
    { stored: '1', starts: false },
    { stored: '0', starts: true },
    { stored: 'true', starts: true },
  ])('with the completed mark "$stored" starts by itself: $starts', async ({ stored, starts }) => {
    const { page } = await openApp('/', { stored });
    if (starts) {
      await expect.poll(() => welcome(page).isVisible()).toBe(true);
    } else {
      await expect.poll(() => page.getByRole('heading', { name: 'Welcome back' }).count()).toBe(1);
      await settled(page);
      expect(await welcome(page).count()).toBe(0);
      expect(route(page)).toBe('/');
    }
  });

  it.each([
    { name: 'without the sample meeting', bridge: { meetings: [OTHER] } },
    { name: 'before onboarding is finished', bridge: { onboarding: 'not-started' as const } },
  ])('does not start $name', async ({ bridge }) => {
    const { page } = await openApp('/', { bridge });
    await settled(page);
    expect(await welcome(page).count()).toBe(0);
    expect(route(page)).toBe('/');
    expect(await completedMark(page)).toBeNull();
  });

  it.each([
    { how: 'Escape', close: (page: Page) => page.keyboard.press('Escape'), pulses: false },
    {
      how: '"Skip — start my own recording"',
      close: (page: Page) => welcome(page).getByRole('button', { name: 'Skip — start my own recording' }).click(),
      pulses: true,
    },
  ])('closed with $how is completed (record button pulsed: $pulses)', async ({ close, pulses }) => {
    const { page } = await openApp('/');
    await expect.poll(() => welcome(page).isVisible()).toBe(true);
    await watchPulse(page);
    await close(page);
    await expect.poll(() => welcome(page).count()).toBe(0);
    expect(await completedMark(page)).toBe('1');
    if (pulses) await expect.poll(() => recordButtonPulsed(page)).toBe(true);
    else expect(await recordButtonPulsed(page)).toBe(false);
    expect(await page.getByTestId('tour-overlay').count()).toBe(0);
  });

  it('ends from the card with "Skip tour"', async () => {
    const { page } = await openApp('/');
    await welcome(page).getByRole('button', { name: 'Take a 30-second tour' }).click();
    await step(page, 1).getByRole('button', { name: 'Skip tour' }).first().click();
    await expect.poll(() => page.getByTestId('tour-overlay').count()).toBe(0);
    expect(await completedMark(page)).toBe('1');
  });

  it('shows the transcript, then the summary, in a narrow window', async () => {
    const { page } = await openApp('/', { width: 700 });
    await welcome(page).getByRole('button', { name: 'Take a 30-second tour' }).click();
    await expect.poll(() => ringAround(page, 'transcript-panel')).toBe(true);
    await step(page, 1).getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => ringAround(page, 'summary-approve-block')).toBe(true);
    expect(await page.getByRole('button', { name: 'Summary', exact: true }).getAttribute('aria-pressed')).toBe('true');
    await step(page, 2).getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => ringAround(page, 'transcript-panel')).toBe(true);
    expect(await page.getByRole('button', { name: 'Transcript', exact: true }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('replaying the tour', () => {
  it.each([
    { name: 'opens the sample meeting', meetings: [OTHER, SAMPLE], lands: '/meeting-details?id=meeting-sample-0001' },
    { name: 'opens the first meeting without the sample', meetings: [OTHER], lands: '/meeting-details?id=meeting-7' },
    { name: 'stays on the page without meetings', meetings: [], lands: '/settings?tab=general' },
  ])('$name', async ({ meetings, lands }) => {
    const { page } = await openApp('/settings?tab=general', { stored: '1', bridge: { meetings } });
    await page.getByRole('button', { name: 'Replay product tour' }).click();
    await expect.poll(() => welcome(page).isVisible()).toBe(true);
    expect(await completedMark(page)).toBeNull();
    await settled(page);
    expect(route(page)).toBe(lands);
  });
});
