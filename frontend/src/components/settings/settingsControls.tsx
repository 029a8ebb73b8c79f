// Small controls shared by the settings panes: a labelled switch and the
// focus ring every control of the page draws.
import { Switch } from 'radix-ui';

import { focusRing } from '../ui/styles';

export function SettingSwitch({
  id,
  checked,
  onCheckedChange,
  disabled,
  labelledBy,
  describedBy,
}: {
  id: string;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  labelledBy: string;
  describedBy?: string;
}) {
  return (
    <Switch.Root
      id={id}
      checked={checked}
      onCheckedChange={onCheckedChange}
      disabled={disabled}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      className={`relative h-6 w-11 shrink-0 rounded-full border-2 border-transparent bg-input data-[state=checked]:bg-primary disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
    >
      <Switch.Thumb className="block size-5 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-5" />
    </Switch.Root>
  );
}
