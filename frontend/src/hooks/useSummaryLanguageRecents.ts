// The user's favourite summary languages (the quick-switch options, newest
// first, at most five) and the one pinned as the default for new meetings.
// Both live in this window's localStorage; the stored keys are the shared
// truth, read again when another document changes them.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  getDefaultSummaryLanguage,
  normalizeSummaryLanguage,
  readLocal,
  setDefaultSummaryLanguage,
  writeLocal,
} from '../services/config';

export const RECENTS_KEY = 'summaryLanguageRecents';
const DEFAULT_KEY = 'summaryLanguageDefault';
export const MAX_RECENTS = 5;

/** The stored favourites: known codes, normalised, without repeats, at most five; anything unreadable is none. */
export function parseRecents(raw: string | null): string[] {
  if (raw === null) return [];
  let stored: unknown;
  try {
    stored = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(stored)) return [];
  const recents: string[] = [];
  for (const entry of stored) {
    if (recents.length === MAX_RECENTS) break;
    if (typeof entry !== 'string') continue;
    const code = normalizeSummaryLanguage(entry);
    if (code && !recents.includes(code)) recents.push(code);
  }
  return recents;
}

/** The list with `code` at the front; an unknown code leaves it as it is. */
export function withRecent(recents: readonly string[], code: string): string[] {
  const normalized = normalizeSummaryLanguage(code);
  if (!normalized) return [...recents];
  return [normalized, ...recents.filter((c) => c !== normalized)].slice(0, MAX_RECENTS);
}

/** The code a removal looks for: its normalised form, or the code as given when it has none. */
export function removalKey(code: string): string {
  return normalizeSummaryLanguage(code) ?? code;
}

export interface SummaryLanguageRecents {
  recents: string[];
  pinned: string | null;
  addRecent: (code: string) => void;
  removeRecent: (code: string) => void;
  setPinned: (code: string | null) => void;
}

export function useSummaryLanguageRecents(): SummaryLanguageRecents {
  const [recents, setRecents] = useState<string[]>(() => parseRecents(readLocal(RECENTS_KEY)));
  const [pinned, setPinnedState] = useState<string | null>(() => getDefaultSummaryLanguage());
  // The latest values, so that two changes in one event build on each other
  // and each write stores what the screen shows.
  const current = useRef({ recents, pinned });

  const showRecents = useCallback((next: string[]) => {
    current.current.recents = next;
    setRecents(next);
  }, []);

  const showPinned = useCallback((next: string | null) => {
    current.current.pinned = next;
    setPinnedState(next);
  }, []);

  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key !== RECENTS_KEY && event.key !== DEFAULT_KEY) return;
      showRecents(parseRecents(readLocal(RECENTS_KEY)));
      showPinned(getDefaultSummaryLanguage());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [showRecents, showPinned]);

  const store = useCallback(
    (next: string[]) => {
      showRecents(next);
      writeLocal(RECENTS_KEY, JSON.stringify(next));
    },
    [showRecents],
  );

  const addRecent = useCallback(
    (code: string) => {
      if (!normalizeSummaryLanguage(code)) return;
      store(withRecent(current.current.recents, code));
    },
    [store],
  );

  const setPinned = useCallback(
    (code: string | null) => {
      const next = normalizeSummaryLanguage(code);
      showPinned(next);
      setDefaultSummaryLanguage(next);
    },
    [showPinned],
  );

  const removeRecent = useCallback(
    (code: string) => {
      const key = removalKey(code);
      store(current.current.recents.filter((c) => c !== key));
      if (current.current.pinned === key) setPinned(null);
    },
    [store, setPinned],
  );

  return { recents, pinned, addRecent, removeRecent, setPinned };
}
