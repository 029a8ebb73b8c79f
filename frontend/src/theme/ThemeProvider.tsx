import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import {
  applyTheme,
  parseChoice,
  readChoice,
  resolveTheme,
  storeChoice,
  systemTheme as currentSystemTheme,
  THEME_STORAGE_KEY,
  watchSystemTheme,
  type ResolvedTheme,
  type ThemeChoice,
} from './theme';

interface ThemeContextValue {
  theme: ThemeChoice;
  setTheme: (choice: ThemeChoice) => void;
  resolvedTheme: ResolvedTheme;
  systemTheme: ResolvedTheme;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setChoice] = useState<ThemeChoice>(() => readChoice());
  const [systemTheme, setSystemTheme] = useState<ResolvedTheme>(() => currentSystemTheme());
  const resolvedTheme = resolveTheme(theme, systemTheme);

  useEffect(() => applyTheme(resolvedTheme), [resolvedTheme]);
  useEffect(() => watchSystemTheme(setSystemTheme), []);
  useEffect(() => {
    // A change made by another document of the application.
    const onStorage = (e: StorageEvent) => {
      if (e.key === THEME_STORAGE_KEY) setChoice(parseChoice(e.newValue));
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);

  const setTheme = useCallback((choice: ThemeChoice) => {
    storeChoice(choice);
    setChoice(choice);
  }, []);

  const value = useMemo(
    () => ({ theme, setTheme, resolvedTheme, systemTheme }),
    [theme, setTheme, resolvedTheme, systemTheme],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used inside ThemeProvider');
  return value;
}
