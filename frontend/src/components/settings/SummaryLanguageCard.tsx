// The settings page's favourite summary languages: chips that pin or unpin a
// language as the default for new meetings, and a picker to add more.
import { useState } from 'react';
import { Popover } from 'radix-ui';
import { Plus, Star } from 'lucide-react';
import { MAX_RECENTS, useSummaryLanguageRecents } from '../../hooks/useSummaryLanguageRecents';
import { summaryLanguageLabel } from '../../services/config';
import { Card } from '../ui/Card';
import { focusRing } from '../ui/styles';
import { SummaryLanguagePicker } from './SummaryLanguagePicker';

export function SummaryLanguageCard() {
  const { recents, pinned, addRecent, removeRecent, setPinned } = useSummaryLanguageRecents();
  const [adding, setAdding] = useState(false);
  const full = recents.length >= MAX_RECENTS;

  return (
    <Card
      title="Summary Language"
      description="Pin one language as the default for new meetings. Unpinned languages remain as quick-switch options in the summary generator. Auto uses the dominant transcript language."
    >
      <div className="space-y-3">
        <ul aria-label="Quick-switch summary languages" className="flex flex-wrap items-center gap-2">
          {recents.map((code) => {
            const label = summaryLanguageLabel(code);
            const isPinned = code === pinned;
            return (
              <li
                key={code}
                className={`flex items-center rounded-full border text-sm ${
                  isPinned ? 'border-primary bg-accent text-accent-foreground' : 'bg-secondary text-secondary-foreground'
                }`}
              >
                <button
                  type="button"
                  aria-label={`${isPinned ? 'Unpin' : 'Pin'} ${label} as default`}
                  aria-pressed={isPinned}
                  title={isPinned ? 'Click to unset as default' : 'Click to set as default'}
                  onClick={() => setPinned(isPinned ? null : code)}
                  className={`flex items-center gap-1.5 rounded-full py-1 pl-3 pr-1 ${focusRing}`}
                >
                  <Star aria-hidden className={`size-3.5 ${isPinned ? 'fill-current' : ''}`} />
                  {label}
                </button>
                <button
                  type="button"
                  aria-label={`Remove ${label}`}
                  onClick={() => removeRecent(code)}
                  className={`mr-1 rounded-full px-1.5 py-0.5 hover:bg-background/60 ${focusRing}`}
                >
                  ×
                </button>
              </li>
            );
          })}
          <li>
            <Popover.Root open={adding} onOpenChange={setAdding}>
              <Popover.Trigger asChild>
                <button
                  type="button"
                  disabled={full}
                  className={`flex items-center gap-1 rounded-full border border-dashed px-3 py-1 text-sm hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
                >
                  {/* Few system fonts draw the full-width plus; the icon shows it, the name keeps it. */}
                  <Plus aria-hidden className="size-3.5" />
                  <span className="sr-only">＋ </span>
                  Add language
                </button>
              </Popover.Trigger>
              <Popover.Portal>
                {/* The picker inside is the dialog, with its own name. */}
                <Popover.Content align="start" sideOffset={6} role={undefined} className="z-50 outline-none">
                  <SummaryLanguagePicker
                    mode="settings"
                    value={null}
                    onChange={(code) => {
                      if (code) addRecent(code);
                      setAdding(false);
                    }}
                    onClose={() => setAdding(false)}
                  />
                </Popover.Content>
              </Popover.Portal>
            </Popover.Root>
          </li>
        </ul>
        <p className="text-sm text-muted-foreground">
          {pinned
            ? `Default: ${summaryLanguageLabel(pinned)} - click it again to unset. Max 5 quick-switch options.`
            : 'Click any language to set it as your default. Max 5 quick-switch options.'}
        </p>
      </div>
    </Card>
  );
}
