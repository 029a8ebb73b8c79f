// The meeting page on the fake bridge: which summary body shows, the
// transcript in pages and jumps into it, chapters, speakers, the automatic
// summary after a recording, a generation that times out, the review with its
// reverts and its approval, the exports, and answers with source links.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { commandNames, injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });
const url = (path: string) => shared.server.origin + path;
const downloads = mkdtempSync(join(tmpdir(), 'pelko-exports-'));
afterAll(() => rmSync(downloads, { recursive: true, force: true }));

const OLLAMA = { provider: 'ollama', model: 'gemma3:1b', whisperModel: 'large-v3', ollamaEndpoint: null };

const segment = (i: number, start: number, text = `Segment number ${i} of the meeting`) => ({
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
    segment(1, 0, 'We keep the September date for the beta'),
    segment(2, 8, 'Dana books the launch venue this week'),
    segment(3, 16, 'Travel costs are checked before the board meets'),
  ],
};

const withDraft = (meeting: FakeMeeting, sections: unknown[], actionItems: unknown[] = []): FakeMeeting => ({
  ...meeting,
  draft: JSON.parse(JSON.stringify({ sections, action_items: actionItems })),
});

const DECISIONS = [
  {
    title: 'Decisions',
    blocks: [
      { id: 'b1', type: 'bullet', content: 'The beta ships in September', source_chunk_id: 'seg-1', status: 'draft' },
      { id: 'b2', type: 'text', content: 'Dana books the venue', source_chunk_id: 'seg-2', status: 'draft' },
    ],
  },
];
const ITEMS = [
  { id: 'a1', text: 'Book the launch venue', assignee: 'Dana', due: 'Friday', status: 'draft', source_chunk_id: 'seg-2' },
  { id: 'a2', text: 'Check travel costs', assignee: null, due: null, status: 'draft', source_chunk_id: 'seg-3' },
];

const completed = (data: unknown) => ({
  status: 'completed',
  meetingName: 'Launch sync',
  meeting_id: 'meeting-launch',
  start: null,
  end: null,
  data,
  error: null,
});

async function openMeeting(path: string, bridge: FakeBridgeOptions, { fakeClock = false } = {}) {
  const session = fakeClock ? await shared.clockSession() : shared.session;
  const opened = await openPage(session, { bridge: { replies: { api_get_model_config: { ok: OLLAMA } }, ...bridge } });
  if (fakeClock) await opened.page.clock.install();
  await opened.page.goto(url(path));
  return opened;
}

const toasts = (page: Page) => page.locator('[data-sonner-toast]');
const rows = (page: Page) => page.getByTestId('transcript-segment');
const highlighted = (page: Page) => page.locator('[data-testid=transcript-segment][data-highlighted]');
const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);

/** Moves within the page as a link in the window does: a new history entry, no reload. */
function navigateInPage(page: Page, path: string) {
  return page.evaluate((p) => {
    window.history.pushState({}, '', p);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

describe('opening the page', () => {
  it.each(['/meeting-details', '/meeting-details?id=intro-call'])('%s says no meeting is selected and asks nothing', async (path) => {
    const { page, problems } = await openMeeting(path, {});
    await expect.poll(() => page.locator('h1').textContent()).toBe('No meeting selected');
    const names = await commandNames(page);
    expect(names.filter((n) => /meeting|summary|speaker|diariz/.test(n) && n !== 'api_get_meetings')).toEqual([]);
    await page.getByRole('button', { name: 'Go Back' }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe('/');
    expect(problems.list).toEqual([]);
  });

  it('shows the report header with its figures and the transcript', async () => {
    const { page, problems } = await openMeeting('/meeting-details?id=meeting-launch', { meetings: [LAUNCH] });
    await expect.poll(() => page.locator('h1').textContent()).toBe('Launch sync');
    expect(await page.getByTestId('meeting-report-facts').textContent()).toContain('3 segments');
    await expect.poll(() => rows(page).count()).toBe(3);
    expect(await page.getByTestId('transcript-count').textContent()).toBe('3');
    expect(problems.list).toEqual([]);
  });
});

describe('the summary body', () => {
  const stored = (data: unknown): FakeBridgeOptions => ({
    meetings: [LAUNCH],
    summaryReplies: { 'meeting-launch': [completed(data)] },
  });

  it('shows a stored Markdown summary read-only under the notice, its HTML left out and its links sent to the browser', async () => {
    const markdown = '## Decisions\n- The beta ships in **September**\n\nSee <img src="x" onerror="window.pwned=1"> [the plan](https://example.org/plan)';
    const { page, problems } = await openMeeting('/meeting-details?id=meeting-launch', stored({ markdown }));
    const notice = page.getByRole('note', { name: 'Legacy AI-generated summary is unverified' });
    await expect.poll(() => notice.count()).toBe(1);
    const summary = page.getByRole('region', { name: 'Summary' });
    expect(await summary.locator('strong', { hasText: 'September' }).count()).toBe(1);
    expect(await summary.locator('img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
    await summary.getByRole('link', { name: 'the plan' }).click();
    await expect.poll(async () => (await callsOf(page, 'open_external_url'))[0]?.args).toEqual({ url: 'https://example.org/plan' });
    // The back end opens no address of that host, and the page says so.
    const refused = toasts(page).filter({ hasText: 'Could not open the link' });
    await expect.poll(() => refused.count()).toBe(1);
    expect(await refused.innerText()).toContain('External link host is not permitted');
    expect(new URL(page.url()).pathname).toBe('/meeting-details');
    expect(problems.list).toEqual([]);
  });

  it('orders legacy sections as stored and marks their bullets', async () => {
    const legacy = {
      MeetingName: 'Launch sync',
      _section_order: ['Decisions', 'Agenda'],
      Agenda: { title: 'Agenda', blocks: [{ id: 'x1', type: 'text', content: 'Plan the beta', color: 'blue' }] },
      Decisions: { title: 'Decisions', blocks: [{ id: 'x2', type: 'bullet', content: '  x  ', color: 'red' }] },
    };
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', stored(legacy));
    const list = page.getByRole('list', { name: 'Read-only legacy summary' });
    await expect.poll(() => list.locator('h3, h4').allTextContents()).toEqual(['Decisions', 'Agenda']);
    expect(await list.textContent()).toContain('• x');
  });

  it('shows the review panel for a draft of action items only', async () => {
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', { meetings: [withDraft(LAUNCH, [], ITEMS)] });
    await expect.poll(() => page.getByText('0 of 0 block(s) approved').count()).toBe(1);
    expect(await page.getByText('Book the launch venue').count()).toBe(1);
  });

  it('offers no generation without a chosen model', async () => {
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', { meetings: [LAUNCH] });
    const generate = page.getByRole('button', { name: 'Generate Summary' }).last();
    await expect.poll(() => page.getByText('No summary yet').count()).toBe(1);
    expect(await generate.isDisabled()).toBe(false);
    // The model settings were saved without a model.
    await injectEvent(page, 'model-config-updated', { ...OLLAMA, model: null });
    await expect.poll(() => generate.isDisabled()).toBe(true);
    expect(await generate.isDisabled()).toBe(true);
    expect(await page.getByText('Please select a model in Settings first').count()).toBeGreaterThan(0);
  });

  it('shows the empty state for a stored run that failed before any result', async () => {
    const failed = { ...completed(null), status: 'failed', error: 'boom' };
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', {
      meetings: [LAUNCH],
      summaryReplies: { 'meeting-launch': [failed] },
    });
    await expect.poll(() => page.getByText('No summary yet').count()).toBe(1);
    expect(await page.getByRole('list', { name: 'Read-only legacy summary' }).count()).toBe(0);
  });
});

describe('the transcript in pages', () => {
  const LONG: FakeMeeting = {
    id: 'meeting-long',
    title: 'Long meeting',
    segments: Array.from({ length: 250 }, (_, i) => segment(i + 1, i * 5)),
  };

  it('loads 100 segments, says how many are shown and loads the next page near the end', async () => {
    const { page, problems } = await openMeeting('/meeting-details?id=meeting-long', { meetings: [LONG] });
    await expect.poll(() => page.getByText('Showing 100 of 250 segments').count()).toBe(1);
    expect(await page.getByTestId('transcript-count').textContent()).toBe('250');
    // The first page by offset, with the count; the next read on from its last segment.
    const pages = async () =>
      (await callsOf(page, 'api_get_meeting_transcripts')).map((c) => [c.args.offset, c.args.after ?? null, c.args.limit]);
    expect(await pages()).toEqual([[0, null, 100]]);
    await page.getByTestId('transcript-view').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(pages).toEqual([
      [0, null, 100],
      [0, 'seg-100', 100],
    ]);
    await expect.poll(() => page.getByText('Showing 200 of 250 segments').count()).toBe(1);
    expect(await page.getByTestId('transcript-count').textContent()).toBe('250');
    expect(problems.list).toEqual([]);
  });

  it('jumps to a segment of the third page and again for a new jump token', async () => {
    const path = '/meeting-details?id=meeting-long&segment=seg-230&source=search&jump=1-1';
    const { page } = await openMeeting(path, { meetings: [LONG] });
    await expect.poll(() => highlighted(page).getAttribute('id')).toBe('segment-seg-230');
    // A jump reads on with a page twice the size: one call past the first page.
    const pages = (await callsOf(page, 'api_get_meeting_transcripts')).map((c) => [c.args.after ?? null, c.args.limit]);
    expect(pages).toEqual([
      [null, 100],
      ['seg-100', 200],
    ]);
    const view = page.getByTestId('transcript-view');
    await expect.poll(() => highlighted(page).count()).toBe(0);
    await view.evaluate((el) => (el.scrollTop = 0));
    await navigateInPage(page, path.replace('jump=1-1', 'jump=2-2'));
    await expect.poll(() => highlighted(page).getAttribute('id')).toBe('segment-seg-230');
    expect(await page.locator('#segment-seg-230').isVisible()).toBe(true);
  });

  it('groups long silences into chapters that jump to their segment', async () => {
    // Four stretches of talk, a minute apart.
    const segments = [0, 1, 2, 3].flatMap((g) =>
      [0, 1, 2].map((k) => segment(g * 10 + k + 1, g * 120 + k * 25, `Topic ${g + 1} starts here with enough words ${k}`)),
    );
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', { meetings: [{ ...LAUNCH, segments }] });
    const chapters = page.getByRole('list', { name: 'Meeting chapters' }).getByRole('button');
    await expect.poll(() => chapters.count()).toBe(4);
    expect(await chapters.nth(2).textContent()).toContain('Topic 3 starts here with');
    await chapters.nth(2).click();
    await expect.poll(() => highlighted(page).getAttribute('id')).toBe('segment-seg-21');
  });
});

describe('speakers', () => {
  it('lists the voices and labels the rows they speak in', async () => {
    const turns = [
      { speaker_label: 'Speaker 1', start_ms: 0, end_ms: 4000, confidence: null },
      { speaker_label: 'Speaker 2', start_ms: 8000, end_ms: 12000, confidence: null },
      { speaker_label: 'Speaker 1', start_ms: 15500, end_ms: 20000, confidence: null },
      { speaker_label: 'Speaker 2', start_ms: 17000, end_ms: 18000, confidence: null },
    ];
    const { page, problems } = await openMeeting('/meeting-details?id=meeting-launch', {
      meetings: [LAUNCH],
      replies: {
        api_get_model_config: { ok: OLLAMA },
        api_diarization_availability: { ok: { status: 'done', diarized_at: '2026-12-02T10:00:00Z' } },
        api_get_speaker_turns: { ok: turns },
      },
    });
    await expect.poll(() => page.getByText(/2 voices separated on-device/).count()).toBe(1);
    const chips = page.getByTestId('segment-speakers');
    await expect.poll(() => chips.allTextContents()).toEqual(['Speaker 1', 'Speaker 2', 'Speaker 1Speaker 2at the same time']);
    expect(problems.list).toEqual([]);
  });
});

describe('summary generation', () => {
  it('starts one automatic summary after a recording, and none on a later visit', async () => {
    const bridge: FakeBridgeOptions = { meetings: [LAUNCH] };
    const { page } = await openPage(shared.session, { bridge: { replies: { api_get_model_config: { ok: OLLAMA } }, ...bridge } });
    await page.addInitScript(() => localStorage.setItem('isAutoSummary', 'true'));
    await page.goto(url('/meeting-details?id=meeting-launch&source=recording'));
    await expect.poll(async () => (await callsOf(page, 'api_process_transcript')).length).toBe(1);
    const [call] = await callsOf(page, 'api_process_transcript');
    expect(call.args).toMatchObject({ model: 'ollama', modelName: 'gemma3:1b', meetingId: 'meeting-launch', structured: true, customPrompt: '' });
    expect(call.args.text).toBe(
      '[00:00] We keep the September date for the beta\n[00:08] Dana books the launch venue this week\n[00:16] Travel costs are checked before the board meets',
    );
    await page.goto(url('/meeting-details?id=meeting-launch'));
    await expect.poll(() => rows(page).count()).toBe(3);
    await expect.poll(() => page.getByRole('button', { name: 'Generate Summary' }).count()).toBeGreaterThan(0);
    expect(await callsOf(page, 'api_process_transcript')).toEqual([]);
  });

  it('checks a downloading built-in model before starting', async () => {
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', {
      meetings: [LAUNCH],
      replies: {
        api_get_model_config: { ok: { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null } },
        builtin_ai_is_model_ready: { ok: false },
        builtin_ai_get_model_info: { ok: { name: 'qwen3.5:2b', status: { type: 'downloading', progress: 40 } } },
      },
    });
    await page.getByRole('group', { name: 'Summary actions' }).getByRole('button', { name: 'Generate Summary' }).click();
    await expect.poll(() => toasts(page).allTextContents()).toEqual([
      expect.stringContaining('qwen3.5:2b is downloading (40%). Please wait until download completes.'),
    ]);
    expect(await callsOf(page, 'api_process_transcript')).toEqual([]);
  });

  it('follows a generation that was already running when the page opened to its end', async () => {
    const running = { ...completed(null), status: 'PENDING' };
    const done = completed({ markdown: '## Fresh summary\n- Dana books the venue' });
    const { page } = await openMeeting(
      '/meeting-details?id=meeting-launch',
      { meetings: [LAUNCH], summaryReplies: { 'meeting-launch': [running, running, done] } },
      { fakeClock: true },
    );
    await expect.poll(() => page.getByText('Generating AI Summary...').count()).toBe(1);
    await page.clock.runFor(5000);
    expect(await page.getByText('Generating AI Summary...').count()).toBe(1);
    await page.clock.runFor(5000);
    await expect.poll(() => page.getByText('Fresh summary').count()).toBe(1);
    expect(await callsOf(page, 'api_process_transcript')).toEqual([]);
    expect((await callsOf(page, 'api_get_summary')).length).toBe(3);
  });

  it('restores the previous summary when a regeneration times out at its last poll', async () => {
    const previous = { markdown: '## Earlier summary\n- The beta ships in September' };
    const pending = { ...completed(previous), status: 'PENDING' };
    const { page } = await openMeeting(
      '/meeting-details?id=meeting-launch',
      { meetings: [LAUNCH], summaryReplies: { 'meeting-launch': [completed(previous), pending] } },
      { fakeClock: true },
    );
    await expect.poll(() => page.getByRole('button', { name: 'Regenerate with sources' }).count()).toBe(1);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.getByRole('button', { name: 'Regenerate with sources' }).click();
    await expect.poll(async () => (await callsOf(page, 'api_process_transcript')).length).toBe(1);
    await expect.poll(() => page.getByText('Generating AI Summary...').count()).toBe(1);
    const polls = async () => (await callsOf(page, 'api_get_summary')).length;
    expect(await polls()).toBe(1); // the read when the page opened
    await page.clock.runFor(199 * 5000);
    await expect.poll(polls).toBe(200);
    expect(await page.getByText('Generating AI Summary...').count()).toBe(1);
    await page.clock.runFor(5000);
    // No 200th poll: the time-out reads the stored result once more and shows it.
    await expect.poll(() => page.getByText('Earlier summary').count()).toBe(1);
    expect(await polls()).toBe(201);
    // Toasts mount on animation frames, which run only as the clock moves.
    const shownToasts = async () => {
      await page.clock.runFor(50);
      return (await toasts(page).allTextContents()).join('\n');
    };
    await expect.poll(shownToasts).toContain('Failed to regenerate summary');
    const text = (await toasts(page).allTextContents()).join('\n');
    expect(text).toContain('Summary generation timed out after 15 minutes.');
    expect(text).toContain('Your previous summary has been restored.');
    await page.clock.runFor(60_000);
    expect(await polls()).toBe(201);
  });
});

describe('the review', () => {
  it('takes back an approval the back end refuses or fails, with the reason', async () => {
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', {
      meetings: [withDraft(LAUNCH, DECISIONS, ITEMS)],
      replies: { api_get_model_config: { ok: OLLAMA }, api_approve_summary_block: { ok: false } },
      failures: { api_approve_action_item: { times: 1, error: 'database is locked' } },
    });
    const approve = page.getByRole('button', { name: 'Approve block' }).first();
    await approve.click();
    await expect.poll(() => toasts(page).allTextContents()).toEqual([
      expect.stringContaining("Couldn't approve this block. Its source segment may no longer exist."),
    ]);
    expect(await page.getByText('0 of 2 block(s) approved').count()).toBe(1);
    await page.getByRole('button', { name: 'Approve action item' }).first().click();
    await expect.poll(async () => (await toasts(page).allTextContents()).join('\n')).toContain("Couldn't apply your change");
    expect(await page.getByText('Approved', { exact: true }).count()).toBe(0);
  });

  it('approves the summary only once every live block is approved, then exports it in three formats', async () => {
    const { page, problems } = await openMeeting('/meeting-details?id=meeting-launch', {
      meetings: [withDraft(LAUNCH, DECISIONS, ITEMS)],
    });
    const approveSummary = page.getByRole('button', { name: 'Approve summary' });
    await expect.poll(() => approveSummary.count()).toBe(1);
    expect(await approveSummary.isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Reject block' }).nth(1).click();
    await page.getByRole('textbox', { name: 'Reason for rejecting this block (optional)' }).press('Enter');
    await expect.poll(() => page.getByText('0 of 1 block(s) approved').count()).toBe(1);
    expect(await approveSummary.isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Approve block' }).first().click();
    await expect.poll(() => page.getByText('1 of 1 block(s) approved').count()).toBe(1);
    await page.getByRole('button', { name: 'Approve action item' }).first().click();
    await expect.poll(() => approveSummary.isDisabled()).toBe(false);
    await approveSummary.click();
    await expect.poll(() => page.getByRole('button', { name: 'Summary approved' }).count()).toBe(1);
    await expect.poll(() => page.getByText('1 action item not yet approved — not included in the export.').count()).toBe(1);

    const saved: Record<string, string> = {};
    for (const [format, ext] of [['Markdown (.md)', 'md'], ['Word (.docx)', 'docx'], ['PDF (.pdf)', 'pdf']]) {
      await page.getByRole('button', { name: 'Export approved summary' }).click();
      const download = page.waitForEvent('download');
      await page.getByRole('menuitem', { name: format }).click();
      const file = await download;
      expect(file.suggestedFilename()).toBe(`launch-sync-summary.${ext}`);
      saved[ext] = join(downloads, `export.${ext}`);
      await file.saveAs(saved[ext]);
    }
    const markdown = readFileSync(saved.md, 'utf8');
    expect(markdown).toMatch(/^---\nschema: "com.dovrane.pelko.export-provenance\/v1"\nai_generated: true\nhuman_reviewed: true\n/);
    expect(markdown).toContain('# Launch sync\n\n> AI-generated · reviewed & approved by local-user on 2026-12-02T09:30:00+00:00\n');
    expect(markdown).toContain('## Decisions\n\n- [00:00] The beta ships in September\n');
    expect(markdown).not.toContain('Dana books the venue');
    expect(markdown).toContain('## Action Items\n\n- [00:08] Book the launch venue (Assignee: Dana, Due: Friday)\n');
    expect(markdown).toContain('_Note: 1 action item not yet approved — not included._');

    const core = execFileSync('unzip', ['-p', saved.docx, 'docProps/core.xml'], { encoding: 'utf8' });
    expect(core).toContain('<dc:title>Launch sync</dc:title>');
    expect(core).toContain('<dc:creator>Pelko</dc:creator>');
    expect(core).toContain('com.dovrane.pelko.export-provenance/v1');
    const info = execFileSync('pdfinfo', [saved.pdf], { encoding: 'utf8' });
    expect(info).toMatch(/Title:\s+Launch sync/);
    expect(info).toMatch(/Author:\s+Pelko/);
    const text = execFileSync('pdftotext', [saved.pdf, '-'], { encoding: 'utf8' });
    expect(text).toContain('[00:00] The beta ships in September');
    expect(text).toContain('Note: 1 action item not yet approved — not included.');
    expect(problems.list).toEqual([]);
  });
});

describe('toasts', () => {
  it('stay above the context box, however many stack, and go back to the bottom once it is gone', async () => {
    const { page } = await openMeeting('/meeting-details?id=meeting-launch', { meetings: [LAUNCH] });
    const box = page.getByRole('textbox', { name: 'Context for the AI summary' });
    await expect.poll(() => box.count()).toBe(1);
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'Copy Transcript' }).click();
    // Once they have slid in (every transition ended), no toast reaches down over the box.
    const settled = () =>
      page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
            .map((a) => a.finished),
        ).then(() => undefined),
      );
    await expect.poll(() => toasts(page).count()).toBe(3);
    await settled();
    const toastBottoms = await page.evaluate(() =>
      [...document.querySelectorAll('[data-sonner-toast]')].map((t) => Math.round(t.getBoundingClientRect().bottom)),
    );
    const boxTop = Math.round((await box.boundingBox())!.y);
    expect(toastBottoms).toHaveLength(3);
    for (const bottom of toastBottoms) expect(bottom).toBeLessThanOrEqual(boxTop);

    // Another page without the box: toasts are at the bottom again.
    await navigateInPage(page, '/');
    await expect.poll(() => box.count()).toBe(0);
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue('--pelko-toast-bottom-offset'))).toBe('');
  });
});

describe('asking the meeting', () => {
  it('shows the answer claim by claim, each opening its segment', async () => {
    const answer = {
      status: 'answered',
      claims: [
        { text: 'The venue is booked by Dana.', sourceChunkId: 'seg-2', timestamp: '00:08', audioStartTime: 8 },
        { text: 'Travel costs come first.', sourceChunkId: 'seg-3', timestamp: '00:16', audioStartTime: 16 },
      ],
      dropped: [{ text: 'Made up', sourceChunkId: 'seg-9', reason: 'ungroundedCitation' }],
      passagesConsidered: 3,
    };
    const { page, problems } = await openMeeting('/meeting-details?id=meeting-launch', {
      meetings: [LAUNCH],
      replies: { api_get_model_config: { ok: OLLAMA }, api_ask_meeting: { ok: answer } },
    });
    const question = page.getByRole('textbox', { name: 'Question about this meeting' });
    await question.fill('Who books the venue?');
    await question.press('Enter');
    await expect.poll(() => page.getByText('The venue is booked by Dana.').count()).toBe(1);
    expect((await callsOf(page, 'api_ask_meeting'))[0].args).toEqual({
      meetingId: 'meeting-launch',
      question: 'Who books the venue?',
      modelProvider: 'ollama',
      modelName: 'gemma3:1b',
    });
    expect(await page.getByText('1 line was left out because cited a passage that was not in this meeting.').count()).toBe(1);
    await page.getByRole('button', { name: 'Open the transcript at 00:16' }).click();
    await expect.poll(() => highlighted(page).getAttribute('id')).toBe('segment-seg-3');
    expect(problems.list).toEqual([]);
  });
});
