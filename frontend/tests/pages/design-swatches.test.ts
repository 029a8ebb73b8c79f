// The design sheet is drawn once per theme, and each copy keeps its own
// theme's colours whatever theme the application shows: the light column stays
// light in a dark window and the dark column stays dark in a light one.
import { describe, expect, it } from 'vitest';
import { openPage, sharedBrowser } from './browser';

const shared = sharedBrowser({ closePages: true });

// The background and foreground tokens of each theme, as the browser computes them.
const EXPECTED = {
  light: { background: 'rgb(255, 255, 255)', color: 'rgb(15, 23, 41)', scheme: 'light' },
  dark: { background: 'rgb(9, 14, 26)', color: 'rgb(248, 250, 252)', scheme: 'dark' },
};

const TYPE_LINES = [
  'Display — text-2xl font-semibold — 24 / 600',
  'Heading 1 — text-xl font-semibold — 20 / 600',
  'Heading 2 — text-lg font-medium — 18 / 500',
  'Body — text-[15px] — 15 / 400. The quick brown fox jumps over the lazy dog.',
  'Small — text-sm — 14 / 400, muted.',
  'Caption — text-xs — 12 / 400, muted.',
];

const COLUMNS = ['light', 'dark'] as const;

async function openSheet(theme: 'light' | 'dark', viewport?: { width: number; height: number }) {
  const { page, problems } = await openPage(shared.session, { colorScheme: theme });
  if (viewport) await page.setViewportSize(viewport);
  await page.addInitScript((t) => localStorage.setItem('theme', t), theme);
  await page.goto(`${shared.server.origin}/design`);
  await expect.poll(() => page.getByRole('heading', { level: 1 }).textContent()).toBe('Pelko design system');
  return { page, problems };
}

describe('the design sheet', () => {
  it.each(COLUMNS)('in the %s theme shows each column in its own colours', async (theme) => {
    const { page } = await openSheet(theme);
    for (const column of COLUMNS) {
      const sheet = page.getByRole('region', { name: `${column} theme` });
      const swatch = sheet.getByText('background token', { exact: true });
      for (const element of [sheet, swatch]) {
        const colours = await element.evaluate((e) => {
          const style = getComputedStyle(e);
          return { background: style.backgroundColor, color: style.color, scheme: style.colorScheme };
        });
        expect(colours, `${column} column`).toEqual(EXPECTED[column]);
      }
    }
  });

  it('shows the whole sheet in both columns and links to none of the previews', async () => {
    const { page, problems } = await openSheet('light');
    for (const column of COLUMNS) {
      const sheet = page.getByRole('region', { name: `${column} theme` });
      expect(await sheet.getByText('Pelko design system', { exact: true }).count(), column).toBe(1);
      for (const line of TYPE_LINES) expect(await sheet.getByText(line, { exact: true }).count(), `${column}: ${line}`).toBe(1);
      for (const name of ['Primary', 'Secondary', 'Outline', 'Ghost', 'Destructive']) {
        expect(await sheet.getByRole('button', { name, exact: true }).getAttribute('type'), `${column}: ${name}`).toBe('button');
      }
      expect(await sheet.getByRole('textbox', { name: 'Meeting title' }).count(), column).toBe(1);
      expect(await sheet.getByText('Recording · 02:44', { exact: true }).count(), column).toBe(1);
    }
    // Only one of the two titles is the page's h1.
    expect(await page.locator('h1').count()).toBe(1);
    expect(await page.locator('a[href*="/design/"]').count()).toBe(0);
    expect(problems.list).toEqual([]);
  });

  it.each([
    { width: 1400, sideBySide: true },
    { width: 700, sideBySide: false },
  ])('at $width px wide puts the columns side by side: $sideBySide', async ({ width, sideBySide }) => {
    const { page } = await openSheet('light', { width, height: 800 });
    const [light, dark] = await Promise.all(
      COLUMNS.map((c) => page.getByRole('region', { name: `${c} theme` }).boundingBox()),
    );
    expect(light && dark).toBeTruthy();
    if (sideBySide) {
      expect(dark!.y).toBe(light!.y);
      expect(dark!.x).toBeGreaterThanOrEqual(light!.x + light!.width);
    } else {
      expect(dark!.x).toBe(light!.x);
      expect(dark!.y).toBeGreaterThanOrEqual(light!.y + light!.height);
    }
  });
});
