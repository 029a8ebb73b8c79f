// What the summary language picker lists for a search: the favourites (in a
// meeting), the Auto entry (in a meeting) and every other matching language.
import { SUMMARY_LANGUAGES } from '../services/config';

export type PickerMode = 'meeting' | 'settings';

export interface SummaryLanguage {
  code: string;
  label: string;
}

export interface PickerSections {
  recent: SummaryLanguage[];
  showAuto: boolean;
  others: SummaryLanguage[];
}

function matches(language: SummaryLanguage, query: string): boolean {
  return language.code.toLowerCase().includes(query) || language.label.toLowerCase().includes(query);
}

/** The picker's sections for the typed search; all of them empty means "No matches". */
export function pickerSections(search: string, mode: PickerMode, recents: readonly string[]): PickerSections {
  const query = search.trim().toLowerCase();
  if (mode === 'settings') {
    return { recent: [], showAuto: false, others: SUMMARY_LANGUAGES.filter((l) => matches(l, query)) };
  }
  const recent = recents
    .map((code) => SUMMARY_LANGUAGES.find((l) => l.code === code))
    .filter((l): l is SummaryLanguage => l !== undefined && matches(l, query));
  return {
    recent,
    showAuto: 'auto'.includes(query),
    others: SUMMARY_LANGUAGES.filter((l) => !recents.includes(l.code) && matches(l, query)),
  };
}
