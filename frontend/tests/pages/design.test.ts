// The design previews on the fake bridge: the states their addresses select,
// the tour over its mock meeting, and that they ask the back end nothing by
// themselves.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { commandNames, openPage, recordedCalls, sharedBrowser } from './browser';

const shared = sharedBrowser({ closePages: true });

async function openPreview(path: string) {
  const opened = await openPage(shared.session, { bridge: { meetings: [] } });
  await opened.page.goto(shared.server.origin + path);
  return opened;
}

const overlay = (page: Page) => page.getByTestId('tour-overlay');
const step = (page: Page, n: number) => page.getByRole('dialog', { name: `Product tour, step ${n} of 3` });
const welcome = (page: Page) => page.getByRole('dialog', { name: 'This is what Pelko does.' });
const pressed = (page: Page) => page.locator('[role=toolbar] button[aria-pressed=true]').allTextContents();
/** Commands a preview could have sent by itself: everything but the shell's own start-up questions. */
const previewCalls = async (page: Page) =>
  (await commandNames(page)).filter((n) => /summary|ask|learn|rule|diariz|speaker/.test(n));

const rect = (page: Page, selector: string) =>
  page.evaluate((s) => {
    const r = document.querySelector(s)!.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
  }, selector);

describe('/design/tour', () => {
  it.each<{ query: string; shows: 'welcome' | number | null; button: string }>([
    { query: '?tour=welcome', shows: 'welcome', button: 'Welcome' },
    { query: '?tour=1', shows: 1, button: 'Step 1' },
    { query: '?tour=3', shows: 3, button: 'Step 3' },
    { query: '?tour=4', shows: null, button: 'Reset' },
    { query: '', shows: null, button: 'Reset' },
  ])('"$query" shows $shows', async ({ query, shows, button }) => {
    const { page, problems } = await openPreview(`/design/tour${query}`);
    // By text: an open dialog hides the rest of the page from the accessibility tree.
    await expect.poll(() => page.getByText('14 segments · ~16 min · on-device').count()).toBe(1);
    if (shows === 'welcome') await expect.poll(() => welcome(page).isVisible()).toBe(true);
    else if (shows === null) expect(await overlay(page).count()).toBe(0);
    else await expect.poll(() => step(page, shows).isVisible()).toBe(true);
    expect(await pressed(page)).toEqual([button]);
    expect(problems.list).toEqual([]);
  });

  it('with the step-2 target hidden darkens the window and centres the card, and puts it beside the block once shown', async () => {
    const { page } = await openPreview('/design/tour?tour=2&hideTarget=1');
    await expect.poll(() => step(page, 2).isVisible()).toBe(true);
    expect(await page.getByTestId('tour-highlight').count()).toBe(0);
    const card = await rect(page, '[data-testid=tour-card]');
    const size = page.viewportSize()!;
    expect([Math.round(card.cx), Math.round(card.cy)]).toEqual([size.width / 2, size.height / 2]);

    // The overlay takes the pointer; the toolbar is still reached by keyboard.
    await page.getByRole('button', { name: 'Step-2 target: hidden' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByRole('button', { name: 'Step-2 target: shown' }).count()).toBe(1);
    await expect.poll(() => page.getByTestId('tour-highlight').count()).toBe(1);
    await expect
      .poll(async () => {
        const [c, block] = [await rect(page, '[data-testid=tour-card]'), await rect(page, '[data-tour="summary-approve-block"]')];
        return c.right <= block.left || c.left >= block.right || c.bottom <= block.top || c.top >= block.bottom;
      })
      .toBe(true);
  });

  it('walks from the welcome to the last step and hides without storing anything or pulsing', async () => {
    const { page } = await openPreview('/design/tour?tour=welcome');
    await welcome(page).getByRole('button', { name: 'Take a 30-second tour' }).click();
    await step(page, 1).getByRole('button', { name: 'Next' }).click();
    await step(page, 2).getByRole('button', { name: 'Next' }).click();
    expect(await pressed(page)).toEqual(['Step 3']);
    await step(page, 3).getByRole('button', { name: 'Start recording' }).click();
    await expect.poll(() => overlay(page).count()).toBe(0);
    expect(await pressed(page)).toEqual(['Reset']);
    expect(await page.evaluate(() => localStorage.getItem('pelko.onboardingTourCompleted'))).toBeNull();
    expect(await page.locator('.pelko-tour-pulse').count()).toBe(0);

    await page.getByRole('button', { name: 'Welcome' }).click();
    await welcome(page).getByRole('button', { name: 'Skip — start my own recording' }).click();
    await expect.poll(() => welcome(page).count()).toBe(0);
    expect(await pressed(page)).toEqual(['Reset']);
  });
});

describe('/design/hitl', () => {
  it('opens the first block\'s reject form with ?reject, and a blank reason is sent for the preview meeting', async () => {
    const { page } = await openPreview('/design/hitl?reject=1');
    const reason = page.getByRole('textbox', { name: /reason/i });
    await expect.poll(() => reason.count()).toBe(1);
    expect(await reason.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await previewCalls(page)).toEqual([]);
    await page.keyboard.press('Enter');
    await expect
      .poll(async () => (await recordedCalls(page)).find((c) => c.cmd === 'api_reject_summary_block')?.args)
      .toEqual({ meetingId: 'preview-meeting', blockId: 'preview-block-1', reason: '' });
  });

  it('shows both panels without a reject form and asks nothing', async () => {
    const { page } = await openPreview('/design/hitl');
    await expect.poll(() => page.getByRole('button', { name: 'Reject block' }).count()).toBe(2);
    expect(await page.getByRole('heading', { name: 'Ask This Meeting — EU AI Act Art. 50 disclosure' }).count()).toBe(1);
    expect(await page.getByRole('region', { name: 'Ask this meeting', exact: true }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Confirm reject' }).count()).toBe(0);
    expect(await previewCalls(page)).toEqual([]);
  });
});

describe('/design/learning', () => {
  it.each([
    { query: '', lead: 'Real component, fixture data, no IPC.', groups: ['Pelko noticed something (1)', 'Rules in use (3)', 'Refused (1)'] },
    { query: '?empty', lead: 'Real component, fixture data, no IPC. A brand-new workspace.', groups: ['Rules in use (0)'] },
  ])('"$query" shows its preview without the back end', async ({ query, lead, groups }) => {
    const { page } = await openPreview(`/design/learning${query}`);
    await expect.poll(() => page.getByRole('heading', { name: 'Rules in use', exact: false }).count()).toBe(1);
    expect(await page.getByText(lead, { exact: true }).count()).toBe(1);
    expect(await page.getByRole('heading', { level: 3 }).allTextContents()).toEqual(groups);
    expect(await previewCalls(page)).toEqual([]);
  });

  it('keeps a rule written on the page', async () => {
    const { page } = await openPreview('/design/learning?empty=1');
    const field = page.getByRole('textbox', { name: 'Write your own rule' });
    await expect.poll(() => field.isEnabled()).toBe(true);
    await field.fill('Say “follow-up”, not “action point”.');
    await field.press('Enter');
    await expect.poll(() => page.getByRole('heading', { name: 'Rules in use (1)' }).count()).toBe(1);
    expect(await page.getByText('Say “follow-up”, not “action point”.').count()).toBe(1);
    expect(await previewCalls(page)).toEqual([]);
  });
});

describe('/design/speakers', () => {
  it('gives each transcript row the speakers its time span claims', async () => {
    const { page } = await openPreview('/design/speakers');
    const row = (note: string) => page.getByRole('listitem').filter({ hasText: note });
    await expect.poll(() => row('inside one turn').count()).toBe(1);
    const cases = [
      { note: 'inside one turn', time: '[00:03]', chips: 'Speaker 1' },
      { note: 'spans a handover', time: '[00:14]', chips: 'Speaker 1Speaker 2' },
      { note: 'genuinely simultaneous speech', time: '[00:49]', chips: 'Speaker 1Speaker 3at the same time' },
      { note: 'no timestamps', time: '[--:--]', chips: null },
    ];
    for (const { note, time, chips } of cases) {
      expect(await row(note).textContent()).toContain(time);
      const found = row(note).getByTestId('segment-speakers');
      expect(chips === null ? await found.count() : await found.textContent()).toBe(chips ?? 0);
    }
    expect(await page.getByTestId('speakers-panel').count()).toBe(5);
  });
});
