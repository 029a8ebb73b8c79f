// The Action Center on the fake bridge: pages of approved action items, a
// failed first or further page and its retry, a reply that arrives after the
// page was left, and opening an item's source in its meeting; the home page's
// open action items as a way back into their meetings.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });

const MEETING: FakeMeeting = {
  id: 'meeting-launch',
  title: 'Launch sync',
  segments: [
    { id: 'seg-1', text: 'We keep the September date for the beta', audioStartTime: 0, audioEndTime: 4, timestamp: '00:00' },
    { id: 'seg-2', text: 'Dana books the launch venue this week', audioStartTime: 3725, audioEndTime: 3729, timestamp: '01:02:05' },
  ],
};

const approved = (i: number, overrides: Record<string, unknown> = {}) => ({
  id: `a${i}`,
  meetingId: MEETING.id,
  meetingTitle: MEETING.title,
  meetingCreatedAt: '2026-12-01T10:00:00+00:00',
  text: `Approved action ${i}`,
  assignee: null,
  due: null,
  reviewStatus: 'approved',
  sourceChunkId: 'seg-1',
  sourceTimestamp: '00:00',
  audioStartTime: null,
  ...overrides,
});
const many = (n: number) => Array.from({ length: n }, (_, i) => approved(i));

const LIST = 'api_list_approved_action_items';
const LOAD_ERROR = 'Approved actions could not be loaded from local storage.';

type Controls = {
  hold(cmd: string, count?: number): void;
  release(cmd: string): void;
  failNext(cmd: string, times: number, error: string): void;
};
const fake = (page: Page) => ({
  release: (cmd: string) => page.evaluate((c) => (window as unknown as { __FAKE_BRIDGE__: Controls }).__FAKE_BRIDGE__.release(c), cmd),
  failNext: (cmd: string, error: string) =>
    page.evaluate(([c, e]) => (window as unknown as { __FAKE_BRIDGE__: Controls }).__FAKE_BRIDGE__.failNext(c, 1, e), [cmd, error]),
});

/** Opens the Action Center; `holdFirstLoad` keeps the reply to its first load back until released. */
async function openActions(bridge: FakeBridgeOptions, holdFirstLoad = false) {
  const { page, problems } = await openPage(shared.session, { bridge });
  if (holdFirstLoad) {
    await page.addInitScript((cmd) => (window as unknown as { __FAKE_BRIDGE__: Controls }).__FAKE_BRIDGE__.hold(cmd), LIST);
  }
  await page.goto(shared.server.origin + '/actions');
  return { page, problems };
}

const cards = (page: Page) => page.getByRole('list', { name: 'Approved actions' }).getByRole('listitem');
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const listCalls = async (page: Page) => (await recordedCalls(page)).filter((c) => c.cmd === LIST).map((c) => c.args);

describe('the approved actions', () => {
  it('shows the first 100 with "Load more", then the 101st and no button', async () => {
    const { page, problems } = await openActions({ approvedActionItems: many(101) });
    await expect.poll(() => cards(page).count()).toBe(100);
    expect(await page.getByRole('note', { name: 'Action provenance' }).textContent()).toContain('AI-extracted · human approved');
    await button(page, 'Load more').click();
    await expect.poll(() => cards(page).count()).toBe(101);
    expect(await button(page, 'Load more').count()).toBe(0);
    expect(await listCalls(page)).toEqual([
      { limit: 100, offset: 0 },
      { limit: 100, offset: 100 },
    ]);
    expect(problems.list).toEqual([]);
  });

  it('shows an item with its meeting, date, people, wording and source time', async () => {
    const item = approved(1, {
      text: 'Book the venue\nand the catering',
      assignee: 'Dana',
      due: 'Friday',
      sourceChunkId: 'seg-2',
      sourceTimestamp: '01:02:05',
      audioStartTime: 3725,
    });
    const { page } = await openActions({ approvedActionItems: [item, approved(2, { audioStartTime: 65 }), approved(3)] });
    await expect.poll(() => cards(page).count()).toBe(3);
    const card = cards(page).first();
    expect(await card.getByRole('heading').innerText()).toBe('Book the venue\nand the catering');
    const text = await card.textContent();
    for (const part of ['Launch sync', '2026', 'Approved', 'Assignee: Dana', 'Due: Friday', 'Transcript source · 01:02:05']) {
      expect(text).toContain(part);
    }
    expect(await card.getByRole('button').getAttribute('aria-label')).toBe('Open source in Launch sync at 01:02:05');
    // Without an audio start the segment's own timestamp text is shown.
    expect(await cards(page).nth(1).getByRole('button').getAttribute('aria-label')).toBe('Open source in Launch sync at 01:05');
    expect(await cards(page).nth(2).getByRole('button').getAttribute('aria-label')).toBe('Open source in Launch sync at 00:00');
    expect(await cards(page).nth(2).textContent()).not.toContain('Assignee:');
  });

  it('says so when nothing is approved yet', async () => {
    const { page } = await openActions({});
    await expect.poll(() => page.getByRole('status').textContent()).toBe(
      'No approved actions yetSource-linked actions will appear here after you explicitly approve them in a meeting summary.',
    );
  });

  it('offers a retry when the first page fails, and lists the items after it', async () => {
    const { page } = await openActions({ approvedActionItems: many(3), failures: { [LIST]: { times: 1, error: 'database is locked' } } });
    const alert = page.getByRole('alert').filter({ hasText: 'Unable to load Action Center' });
    await expect.poll(() => alert.count()).toBe(1);
    expect(await alert.textContent()).toContain(LOAD_ERROR);
    await alert.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => cards(page).count()).toBe(3);
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('keeps the items shown when a further page fails and retries that page', async () => {
    const { page } = await openActions({ approvedActionItems: many(150) });
    await expect.poll(() => cards(page).count()).toBe(100);
    await fake(page).failNext(LIST, 'database is locked');
    await button(page, 'Load more').click();
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toBe(`${LOAD_ERROR}Retry`);
    expect(await cards(page).count()).toBe(100);
    expect(await button(page, 'Load more').count()).toBe(0);
    await alert.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => cards(page).count()).toBe(150);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect((await listCalls(page)).map((a) => a.offset)).toEqual([0, 100, 100]);
  });

  it('drops the reply of a load the user walked away from', async () => {
    const { page, problems } = await openActions({ approvedActionItems: many(101) }, true);
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Loading approved actions…');
    await page.getByRole('link', { name: 'Home' }).click();
    await page.getByRole('link', { name: 'Open Action Center' }).click();
    await expect.poll(() => cards(page).count()).toBe(100);
    // The first visit's reply comes now, and fails: it must not touch the list shown.
    await fake(page).failNext(LIST, 'database is locked');
    await fake(page).release(LIST);
    await button(page, 'Load more').click();
    await expect.poll(() => cards(page).count()).toBe(101);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await listCalls(page)).toHaveLength(3);
    expect(problems.list).toEqual([]);
  });
});

describe('opening an item source', () => {
  it('opens the meeting at the cited segment, with a fresh jump each time', async () => {
    const item = approved(1, { sourceChunkId: 'seg-2', sourceTimestamp: '01:02:05', audioStartTime: 3725 });
    const { page, problems } = await openActions({ meetings: [MEETING], approvedActionItems: [item] });
    const source = page.getByRole('button', { name: 'Open source in Launch sync at 01:02:05' });
    const jumps: string[] = [];
    for (let visit = 0; visit < 2; visit++) {
      await source.click();
      await expect.poll(() => new URL(page.url()).pathname).toBe('/meeting-details');
      const target = new URL(page.url()).searchParams;
      expect([...target.entries()].slice(0, 3)).toEqual([
        ['id', MEETING.id],
        ['segment', 'seg-2'],
        ['source', 'action-center'],
      ]);
      expect([...target.keys()][3]).toBe('jump');
      jumps.push(target.get('jump')!);
      const highlighted = page.locator('[data-testid=transcript-segment][data-highlighted]');
      await expect.poll(() => highlighted.getAttribute('id')).toBe('segment-seg-2');
      await page.goBack();
    }
    expect(jumps[0]).toMatch(/^\d+-1$/);
    expect(jumps[1]).toMatch(/^\d+-\d+$/);
    expect(jumps[1]).not.toBe(jumps[0]);
    expect(problems.list).toEqual([]);
  });
});

describe('the open action items at home', () => {
  const open = (id: string, status: string, due: string | null) => ({
    id,
    meeting_id: MEETING.id,
    meeting_title: MEETING.title,
    text: `Open item ${id}`,
    assignee: null,
    due,
    status,
    source_chunk_id: 'seg-1',
  });

  it('lists the items with their review state and opens an item meeting', async () => {
    const { page, problems } = await openPage(shared.session, {
      bridge: { meetings: [MEETING], openActionItems: [open('o1', 'approved', 'Friday'), open('o2', 'draft', null)] },
    });
    await page.goto(shared.server.origin + '/');
    const section = page.getByRole('region', { name: 'Open action items' });
    await expect.poll(() => section.getByRole('button').count()).toBe(2);
    // Counted by what they are: the approved ones are those of the Action Center.
    expect(await section.getByText(/^\d+ (approved|awaiting review)$/).allTextContents()).toEqual(['1 approved', '1 awaiting review']);
    const [first, second] = [section.getByRole('button').nth(0), section.getByRole('button').nth(1)];
    expect(await first.getByRole('img', { name: 'Approved' }).count()).toBe(1);
    expect(await first.textContent()).toContain('Launch sync · due Friday');
    expect(await second.getByRole('img', { name: 'Awaiting review' }).count()).toBe(1);
    expect(await second.textContent()).toMatch(/Launch sync$/);
    expect((await recordedCalls(page)).filter((c) => c.cmd === 'api_get_open_action_items').map((c) => c.args)).toContainEqual({ limit: 8 });
    await second.click();
    await expect.poll(() => new URL(page.url()).search).toBe(`?id=${MEETING.id}`);
    expect(problems.list).toEqual([]);
  });

  it('shows no section when the items cannot be read', async () => {
    const { page, problems } = await openPage(shared.session, {
      bridge: { meetings: [MEETING], failures: { api_get_open_action_items: { times: 5, error: 'database is locked' } } },
    });
    await page.goto(shared.server.origin + '/');
    await expect.poll(() => page.getByTestId('recent-meeting').count()).toBe(1);
    await expect.poll(async () => (await recordedCalls(page)).some((c) => c.cmd === 'api_get_open_action_items')).toBe(true);
    expect(await page.getByRole('heading', { name: 'Open action items' }).count()).toBe(0);
    expect(problems.list).toEqual([]);
  });
});
