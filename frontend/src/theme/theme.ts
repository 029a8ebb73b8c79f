// The colour theme: the user's choice (system, light or dark) kept in
// localStorage under "theme", resolved against the system preference and put on
// the document root as the class "light" or "dark". index.html carries the same
// resolution as an inline script that runs before the first paint.

export type ThemeChoice = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'theme';
export const THEME_CHOICES: readonly ThemeChoice[] = ['system', 'light', 'dark'];
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function parseChoice(value: string | null | undefined): ThemeChoice {
  return value === 'light' || value === 'dark' ? value : 'system';
}

export function systemTheme(win: Window = window): ResolvedTheme {
  try {
    return win.matchMedia(DARK_QUERY).matches ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export function resolveTheme(choice: ThemeChoice, system: ResolvedTheme): ResolvedTheme {
  return choice === 'system' ? system : choice;
}

export function readChoice(storage: Storage | undefined = safeLocalStorage()): ThemeChoice {
  try {
    return parseChoice(storage?.getItem(THEME_STORAGE_KEY));
  } catch {
    return 'system';
  }
}

export function storeChoice(choice: ThemeChoice, storage: Storage | undefined = safeLocalStorage()): void {
  try {
    storage?.setItem(THEME_STORAGE_KEY, choice);
  } catch {
    // A storage failure only means the choice is not remembered.
  }
}

function safeLocalStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/**
 * Puts the resolved theme on the document root with every CSS transition off
 * for the switch, so that all colours change in one frame.
 */
export function applyTheme(theme: ResolvedTheme, doc: Document = document): void {
  const root = doc.documentElement;
  const freeze = doc.createElement('style');
  freeze.appendChild(
    doc.createTextNode('*,*::before,*::after{-webkit-transition:none!important;transition:none!important}'),
  );
  doc.head.appendChild(freeze);
  root.classList.remove('light', 'dark');
  root.classList.add(theme);
  root.style.colorScheme = theme;
  // Force a style computation before the transitions come back.
  void doc.defaultView?.getComputedStyle(doc.body).opacity;
  setTimeout(() => freeze.remove(), 1);
}

export function watchSystemTheme(onChange: (theme: ResolvedTheme) => void, win: Window = window): () => void {
  let query: MediaQueryList;
  try {
    query = win.matchMedia(DARK_QUERY);
  } catch {
    return () => {};
  }
  const handler = (e: MediaQueryListEvent) => onChange(e.matches ? 'dark' : 'light');
  query.addEventListener('change', handler);
  return () => query.removeEventListener('change', handler);
}
