// The design sheet's colour swatches keep their own theme's colours whatever
// theme the application shows: the light column stays light in a dark window
// and the dark column stays dark in a light one.
import { describe, expect, it } from 'vitest';
import { openPage, sharedBrowser } from './browser';

const shared = sharedBrowser({ closePages: true });

// The background and foreground tokens of each theme, as the browser computes them.
const EXPECTED = {
  light: { background: 'rgb(255, 255, 255)', color: 'rgb(15, 23, 41)' },
  dark: { background: 'rgb(9, 14, 26)', color: 'rgb(248, 250, 252)' },
};

describe('the colour swatches', () => {
  it.each(['light', 'dark'] as const)('in the %s theme show each column in its own colours', async (theme) => {
    const { page } = await openPage(shared.session, { colorScheme: theme });
    await page.addInitScript((t) => localStorage.setItem('theme', t), theme);
    await page.goto(`${shared.server.origin}/design`);
    for (const column of ['light', 'dark'] as const) {
      const swatch = page.getByTestId(`swatches-${column}`).getByText('background token', { exact: true });
      const colours = await swatch.evaluate((e) => {
        const style = getComputedStyle(e);
        return { background: style.backgroundColor, color: style.color };
      });
      expect(colours, `${column} column`).toEqual(EXPECTED[column]);
    }
  });
});
