import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, parseChoice, readChoice, resolveTheme, systemTheme } from '../../src/theme/theme';

// The inline script of index.html that themes the page before its first paint.
const indexHtml = readFileSync(resolve(__dirname, '../../index.html'), 'utf8');
const prePaint = /<script>([\s\S]*?)<\/script>/.exec(indexHtml)![1];

function emulateSystem(dark: boolean) {
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) =>
      ({
        matches: dark && query === '(prefers-color-scheme: dark)',
        media: query,
        addEventListener() {},
        removeEventListener() {},
      }) as unknown as MediaQueryList,
  );
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
});

describe('the theme before the first paint and after start agree', () => {
  it.each([
    [null, false, 'light'],
    [null, true, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['purple', true, 'dark'], // an unknown value counts as system
  ])('stored %s, system dark %s -> %s', (stored, dark, expected) => {
    emulateSystem(dark);
    if (stored !== null) localStorage.setItem('theme', stored);
    document.documentElement.classList.add(expected === 'dark' ? 'light' : 'dark'); // a stale class goes
    new Function(prePaint)();
    expect([...document.documentElement.classList]).toEqual([expected]);
    expect(document.documentElement.style.colorScheme).toBe(expected);
    expect(resolveTheme(readChoice(), systemTheme())).toBe(expected);
  });

  it('leaves the page light when storage fails', () => {
    emulateSystem(true);
    vi.spyOn(localStorage, 'getItem').mockImplementation(() => {
      throw new Error('storage disabled');
    });
    new Function(prePaint)();
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(readChoice()).toBe('system');
  });
});

describe('applyTheme', () => {
  it('switches the class with transitions off for one moment', async () => {
    vi.useFakeTimers();
    try {
      document.documentElement.classList.add('dark');
      applyTheme('light');
      expect([...document.documentElement.classList]).toEqual(['light']);
      expect(document.documentElement.style.colorScheme).toBe('light');
      const frozen = [...document.head.querySelectorAll('style')].filter((s) => s.textContent?.includes('transition:none'));
      expect(frozen).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(frozen[0].isConnected).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('parses only the three choices', () => {
    expect(['system', 'light', 'dark', '', 'Dark', undefined, null].map((v) => parseChoice(v))).toEqual([
      'system',
      'light',
      'dark',
      'system',
      'system',
      'system',
      'system',
    ]);
  });
});
