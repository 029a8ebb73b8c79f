// The summary language pop-over: a search field over the languages, with the
// favourites and Auto first when picking for a meeting. It never closes itself
// after a choice; its host closes it in `onChange`.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Check, Search } from 'lucide-react';
import { useSummaryLanguageRecents } from '../../hooks/useSummaryLanguageRecents';
import { pickerSections, type PickerMode, type SummaryLanguage } from '../../logic/summaryLanguageOptions';
import { focusRing } from '../ui/styles';

export interface SummaryLanguagePickerProps {
  value: string | null;
  onChange: (code: string | null) => void;
  onClose: () => void;
  mode?: PickerMode;
  autoSubtitle?: string;
}

function Heading({ children }: { children: ReactNode }) {
  return <p className="px-2 pb-1 pt-2 text-xs font-medium text-muted-foreground">{children}</p>;
}

function Entry({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-accent hover:text-accent-foreground ${
        selected ? 'bg-accent font-medium text-accent-foreground' : ''
      } ${focusRing}`}
    >
      <span className="min-w-0 flex-1">{children}</span>
      {selected && <Check aria-hidden className="size-4 shrink-0" />}
    </button>
  );
}

export function SummaryLanguagePicker({ value, onChange, onClose, mode = 'meeting', autoSubtitle }: SummaryLanguagePickerProps) {
  const { recents } = useSummaryLanguageRecents();
  const [search, setSearch] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  // The latest onClose, so that the document listeners are set up once per opening.
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    input.current?.focus();
    const onMouseDown = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) close.current();
    };
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') close.current();
    };
    document.addEventListener('mousedown', onMouseDown);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('mousedown', onMouseDown);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  const { recent, showAuto, others } = pickerSections(search, mode, recents);
  const nothing = recent.length === 0 && !showAuto && others.length === 0;

  // Arrow keys walk the entries, from the search field too.
  const onListKeys = (event: KeyboardEvent) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const entries = Array.from(box.current?.querySelectorAll<HTMLButtonElement>('[data-entry] button') ?? []);
    if (entries.length === 0) return;
    event.preventDefault();
    const at = entries.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    const next = at < 0 ? (step > 0 ? 0 : entries.length - 1) : (at + step + entries.length) % entries.length;
    entries[next].focus();
  };

  const language = (l: SummaryLanguage) => (
    <li key={l.code} data-entry>
      <Entry selected={value === l.code} onClick={() => onChange(l.code)}>
        {l.label} <span className="text-xs text-muted-foreground">({l.code})</span>
      </Entry>
    </li>
  );

  return (
    <div
      ref={box}
      role="dialog"
      aria-label="Pick summary language"
      onKeyDown={onListKeys}
      className="w-72 rounded-lg border bg-popover text-popover-foreground shadow-md"
    >
      <div className="flex items-center gap-2 border-b px-3">
        <Search aria-hidden className="size-4 shrink-0 text-muted-foreground" />
        <input
          ref={input}
          type="text"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder="Search language..."
          aria-label="Search language"
          className="h-10 w-full bg-transparent text-sm outline-none placeholder:text-muted-foreground"
        />
      </div>
      <div className="custom-scrollbar max-h-[30rem] overflow-y-auto p-1">
        {recent.length > 0 && (
          <>
            <Heading>Recently Used</Heading>
            <ul>{recent.map(language)}</ul>
            <hr className="my-1 border-border" />
          </>
        )}
        {showAuto && (
          <ul>
            <li data-entry>
              <Entry selected={value === null} onClick={() => onChange(null)}>
                <span className="block">Auto</span>
                {autoSubtitle && <span className="block text-xs text-muted-foreground">{autoSubtitle}</span>}
              </Entry>
            </li>
          </ul>
        )}
        {others.length > 0 && (
          <>
            <Heading>{mode === 'settings' ? 'All Languages' : 'Other Languages'}</Heading>
            <ul>{others.map(language)}</ul>
          </>
        )}
        {nothing && <p className="px-2 py-6 text-center text-sm text-muted-foreground">No matches</p>}
      </div>
    </div>
  );
}
