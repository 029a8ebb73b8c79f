// Every page of the interface, in the light and the dark theme, checked with
// axe-core against the WCAG 2.2 AA rules (contrast, names, keyboard, structure),
// plus what axe leaves out but the interface promises: exactly one level-1
// heading per page, the nav and main landmarks, and 3:1 for the keyboard focus
// indicator and for the borders that outline a text field.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];
const THEMES = ['light', 'dark'] as const;

const shared = sharedBrowser();

const MEETING: FakeMeeting = {
  id: 'meeting-a11y',
  title: 'Roadmap review',
  segments: [
    { id: 'seg-1', text: 'We keep the September date for the beta', audioStartTime: 12, timestamp: '00:00:12' },
    { id: 'seg-2', text: 'Dana books the launch venue this week', audioStartTime: 75, timestamp: '00:01:15' },
  ],
  draft: {
    sections: [
      {
        title: 'Decisions',
        blocks: [
          { id: 'b1', type: 'bullet', content: 'The beta ships in **September**', source_chunk_id: 'seg-1', status: 'pending' },
          { id: 'b2', type: 'text', content: 'See [the plan](https://example.org/plan)', source_chunk_id: 'seg-1', status: 'pending' },
        ],
      },
    ],
    action_items: [{ id: 'a1', text: 'Book the launch venue', assignee: 'Dana', status: 'pending', source_chunk_id: 'seg-2' }],
  },
};

interface Route {
  path: string;
  /** The page's h1 once its content is there. */
  heading: string | RegExp;
  /** A text that shows once the page's data has arrived. */
  ready?: string;
  bridge?: FakeBridgeOptions;
  /** Open the sidebar before checking (it starts collapsed). */
  expandSidebar?: boolean;
}

const ROUTES: Route[] = [
  { path: '/', heading: 'Welcome back' },
  {
    path: '/',
    heading: 'Welcome back',
    ready: 'Book the launch venue',
    bridge: {
      meetings: [MEETING],
      openActionItems: [
        { id: 'a1', meeting_id: MEETING.id, meeting_title: MEETING.title, text: 'Book the launch venue', assignee: 'Dana', due: 'Friday', status: 'approved', source_chunk_id: 'seg-2' },
      ],
    },
    expandSidebar: true,
  },
  ...['general', 'recording', 'Transcriptionmodels', 'summaryModels', 'beta'].map((tab) => ({
    path: `/settings?tab=${tab}`,
    heading: 'Settings',
  })),
  { path: '/actions', heading: 'Action Center' },
  {
    path: '/actions',
    heading: 'Action Center',
    ready: 'Load more',
    bridge: {
      meetings: [MEETING],
      // One more than a page, so that "Load more" shows.
      approvedActionItems: Array.from({ length: 101 }, (_, i) => ({
        id: `a${i}`,
        meetingId: MEETING.id,
        meetingTitle: MEETING.title,
        meetingCreatedAt: '2026-12-01T10:00:00+00:00',
        text: i === 0 ? 'Book the launch venue\nand confirm the catering' : `Approved action ${i}`,
        assignee: i === 0 ? 'Dana' : null,
        due: i === 0 ? 'Friday' : null,
        reviewStatus: 'approved',
        sourceChunkId: 'seg-2',
        sourceTimestamp: '00:01:15',
        audioStartTime: i === 0 ? 75 : null,
      })),
    },
  },
  { path: '/design', heading: 'Pelko design system' },
  ...Object.entries({
    hitl: 'HITL review controls',
    learning: 'Learning settings',
    report: 'Retail pilot — October rollout',
    speakers: 'Speakers and talk time',
    tour: 'Tour preview',
  }).map(([sub, heading]) => ({ path: `/design/${sub}`, heading })),
  ...['action-items', 'product-review', 'project-ideas', 'team-sync-dec-26'].map((id) => ({ path: `/notes/${id}`, heading: /\S/ })),
  {
    path: `/meeting-details?id=${MEETING.id}`,
    heading: MEETING.title,
    ready: 'Dana books the launch venue this week',
    bridge: { meetings: [MEETING] },
  },
  { path: '/no-such-page', heading: '404' },
];

interface Violation {
  id: string;
  help: string;
  nodes: { target: unknown[]; failureSummary?: string }[];
}

/** Waits until the page shows its content and nothing is still fading or sliding in. */
async function settle(page: Page, heading: string | RegExp, ready?: string) {
  const h1 = page.locator('h1').filter({ hasText: heading });
  await expect.poll(() => h1.count()).toBeGreaterThan(0);
  if (ready) await expect.poll(() => page.getByText(ready).count()).toBeGreaterThan(0);
  // The page has stopped asking the back end for data.
  let calls = -1;
  await expect
    .poll(async () => {
      const now = (await recordedCalls(page)).length;
      const quiet = now === calls;
      calls = now;
      return quiet;
    })
    .toBe(true);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await expect
    .poll(() =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .every((a) => a.playState !== 'running'),
      ),
    )
    .toBe(true);
}

/** Runs axe-core in the page; the page's content-security policy refuses an inline script, evaluation is not subject to it. */
async function axeViolations(page: Page): Promise<Violation[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (tags) => {
    const axe = (window as unknown as { axe: { run(ctx: Document, o: unknown): Promise<{ violations: Violation[] }> } }).axe;
    const result = await axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary })),
    }));
  }, WCAG_AA);
}

/** The structure axe counts as best practice only. */
async function structureFaults(page: Page): Promise<string[]> {
  const faults: string[] = [];
  // Level 1 as assistive technology reads it: aria-level wins over the element's own level.
  const h1s = await page.evaluate(
    () =>
      [...document.querySelectorAll('h1, h2, h3, h4, h5, h6, [role=heading]')].filter(
        (h) => !h.closest('[aria-hidden=true]') && (h.getAttribute('aria-level') ?? h.tagName.slice(1)) === '1',
      ).length,
  );
  if (h1s !== 1) faults.push(`${h1s} level-1 headings, not one`);
  const mains = await page.getByRole('main').count();
  if (mains !== 1) faults.push(`${mains} main landmarks, not one`);
  if ((await page.getByRole('navigation').count()) < 1) faults.push('no nav landmark');
  return faults;
}

// Runs in the page: the contrast of a colour against what lies behind an
// element (its ancestors' backgrounds, blended), with any CSS colour syntax
// turned into sRGB by a canvas.
const CONTRAST_HELPERS = `
window.__a11y = (() => {
  const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  const rgba = (color) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = color;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return a === 0 ? null : [r, g, b, a / 255];
  };
  const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3]));
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c) layers.push(c);
      if (c && c[3] === 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), [255, 255, 255]);
  };
  const lum = (c) => {
    const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const describe = (el) => {
    const name = el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.getAttribute('placeholder') || '';
    return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (name ? ' "' + name + '"' : '');
  };
  return {
    focus() {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const key = describe(el) + '@' + (el.dataset.a11yKey ??= String(Math.random()));
      const cs = getComputedStyle(el);
      const back = behind(el.parentElement);
      // The browser's own ring is drawn in two tones, visible on any background.
      if (cs.outlineStyle === 'auto') return { key, what: describe(el), ratio: 21 };
      let color = null;
      if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) color = rgba(cs.outlineColor);
      if (!color && cs.boxShadow !== 'none') {
        const m = cs.boxShadow.match(/(rgba?|oklch|oklab|hsla?|color)\\([^)]*\\)/g) || [];
        const found = m.map(rgba).filter(Boolean).map((c) => over(c, back)).map((c) => [c, ratio(c, back)]);
        if (found.length) color = found.sort((a, b) => b[1] - a[1])[0][0].concat(1);
      }
      if (!color) return { key, what: describe(el), ratio: 0 };
      return { key, what: describe(el), ratio: ratio(over(color, back), back) };
    },
    fieldBorders() {
      const fields = document.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea, select, [role=combobox], [role=switch]');
      const faults = [];
      for (const el of fields) {
        const box = el.getBoundingClientRect();
        if (!box.width || !box.height || el.closest('[aria-hidden=true], [hidden]')) continue;
        const cs = getComputedStyle(el);
        const back = behind(el.parentElement);
        // A switch shows its track; a field its border (or, without one, its own fill).
        const border = parseFloat(cs.borderTopWidth) > 0 ? rgba(cs.borderTopColor) : null;
        const fill = rgba(cs.backgroundColor);
        const edge = border ?? fill;
        if (!edge) { faults.push(describe(el) + ': no visible boundary'); continue; }
        let r = ratio(over(edge, back), back);
        if (el.getAttribute('role') === 'switch' && fill) r = Math.max(r, ratio(over(fill, back), back));
        if (r < 3) faults.push(describe(el) + ': boundary ' + r.toFixed(2) + ':1');
      }
      return faults;
    },
  };
})();
`;

/** Walks the page with Tab and checks that every focused control shows a focus indicator at 3:1. */
async function focusFaults(page: Page): Promise<string[]> {
  const faults = new Set<string>();
  const seen = new Set<string>();
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => (window as unknown as { __a11y: { focus(): { key: string; what: string; ratio: number } | null } }).__a11y.focus());
    if (!focus) continue;
    if (seen.has(focus.key)) break;
    seen.add(focus.key);
    if (focus.ratio < 3) faults.add(`focus indicator of ${focus.what} at ${focus.ratio.toFixed(2)}:1`);
  }
  if (seen.size === 0) faults.add('Tab reaches no control');
  return [...faults];
}

async function nonTextFaults(page: Page): Promise<string[]> {
  await page.evaluate(CONTRAST_HELPERS);
  const borders = await page.evaluate(() => (window as unknown as { __a11y: { fieldBorders(): string[] } }).__a11y.fieldBorders());
  return [...borders, ...(await focusFaults(page))];
}

function describeViolation(theme: string, v: Violation): string[] {
  return v.nodes.map(
    (n) => `[${theme}] ${v.id}: ${v.help} at ${JSON.stringify(n.target)}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ').trim()}`,
  );
}

const CASES = ROUTES.map((r) => ({ ...r, name: r.path + (r.expandSidebar ? ' with the sidebar open' : '') }));

describe('accessibility of every page', () => {
  it.each(CASES)('$name passes the WCAG 2.2 AA checks in both themes', async ({ path, heading, ready, bridge, expandSidebar }) => {
    const found: string[] = [];
    for (const theme of THEMES) {
      const { page } = await openPage(shared.session, { bridge: bridge ?? {}, colorScheme: theme });
      await page.addInitScript((t) => localStorage.setItem('theme', t), theme);
      await page.goto(shared.server.origin + path);
      if (expandSidebar) await page.getByRole('button', { name: 'Expand sidebar' }).click();
      await settle(page, heading, ready);
      expect(await page.evaluate(() => document.documentElement.className)).toContain(theme);
      found.push(...(await structureFaults(page)).map((f) => `[${theme}] ${f}`));
      for (const v of await axeViolations(page)) found.push(...describeViolation(theme, v));
      found.push(...(await nonTextFaults(page)).map((f) => `[${theme}] ${f}`));
      await page.close();
    }
    expect(found).toEqual([]);
  });
});

describe('keyboard', () => {
  it('moves the theme choice with the arrow keys, the group being one tab stop', async () => {
    const { page, problems } = await openPage(shared.session, { colorScheme: 'dark' });
    // The browser profile keeps the choice of the pages checked before.
    await page.addInitScript(() => localStorage.removeItem('theme'));
    await page.goto(shared.server.origin + '/settings?tab=general');
    const radio = (name: string) => page.getByRole('radio', { name, exact: true });
    const focused = (name: string) => radio(name).evaluate((e) => e === document.activeElement);
    const rootClass = () => page.evaluate(() => document.documentElement.className);
    await expect.poll(() => radio('System').getAttribute('aria-checked')).toBe('true');
    // Tab enters the group at the chosen radio.
    await page.getByRole('tabpanel').focus();
    await page.keyboard.press('Tab');
    expect(await focused('System')).toBe(true);

    await page.keyboard.press('ArrowRight');
    await expect.poll(() => radio('Light').getAttribute('aria-checked')).toBe('true');
    expect(await focused('Light')).toBe(true);
    await expect.poll(rootClass).toContain('light');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => radio('Dark').getAttribute('aria-checked')).toBe('true');
    await expect.poll(rootClass).toContain('dark');
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => radio('Light').getAttribute('aria-checked')).toBe('true');
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('light');

    // Tab leaves the group; Shift+Tab comes back to the chosen radio.
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).not.toBe('radio');
    await page.keyboard.press('Shift+Tab');
    expect(await focused('Light')).toBe(true);
    expect(problems.list).toEqual([]);
    await page.close();
  });
});
