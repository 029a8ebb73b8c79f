import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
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
import { isInDesktopShell } from '../bridge';
import { saveInterfaceTheme } from '../services/interfaceTheme';

// At the start the first screen's own commands go first; the window's next
// background can wait. A change made later is handed over at once.
const FIRST_HAND_OVER_DELAY_MS = 1000;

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
  const handedOver = useRef(false);
  useEffect(() => {
    if (!isInDesktopShell()) return;
    // A theme that cannot be handed over only leaves the next start's first
    // frame in the theme handed over before.
    const handOver = () => {
      handedOver.current = true;
      void saveInterfaceTheme(resolvedTheme).catch(() => {});
    };
    if (handedOver.current) {
      handOver();
      return;
    }
    const later = setTimeout(handOver, FIRST_HAND_OVER_DELAY_MS);
    return () => clearTimeout(later);
  }, [resolvedTheme]);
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
