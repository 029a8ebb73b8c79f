// The summary toolbar's language control: shows the meeting's summary
// language and opens the language picker.
import { Popover } from 'radix-ui';
import { Tooltip } from '../ui/tooltipParts';
import { ChevronDown, Globe } from 'lucide-react';
import { summaryLanguageLabel } from '../../services/config';
import type { MeetingSummaryLanguage } from '../../hooks/useMeetingSummaryLanguage';
import { SummaryLanguagePicker } from '../settings/SummaryLanguagePicker';
import { toolbarButton, ToolbarTooltip } from './toolbarStyles';

export function SummaryLanguageButton({ state }: { state: MeetingSummaryLanguage }) {
  const { language, storage, pickerOpen, setPickerOpen, choose } = state;
  const label = language ? summaryLanguageLabel(language) : 'Auto';
  const local = storage === 'local_fallback';
  return (
    <Popover.Root open={pickerOpen} onOpenChange={setPickerOpen}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <Popover.Trigger asChild>
            <button type="button" aria-label="Set summary language" className={toolbarButton}>
              <Globe aria-hidden className="size-4" />
              <span className="hidden min-[1800px]:inline">{label}</span>
              <ChevronDown aria-hidden className="size-3.5 opacity-70" />
            </button>
          </Popover.Trigger>
        </Tooltip.Trigger>
        <ToolbarTooltip>{`Summary language: ${label}${local ? ' (saved on this device)' : ''}`}</ToolbarTooltip>
      </Tooltip.Root>
      <Popover.Portal>
        {/* The picker inside is the dialog, with its own name. */}
        <Popover.Content align="end" sideOffset={6} role={undefined} className="z-50 outline-none">
          <SummaryLanguagePicker
            value={language}
            onChange={choose}
            onClose={() => setPickerOpen(false)}
            autoSubtitle={local ? 'Saved on this device for folderless meetings' : 'Uses dominant transcript language'}
          />
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
