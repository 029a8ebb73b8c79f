// Small controls shared by the settings panes: a labelled switch, the notice
// of a pane that could not be read, and the focus ring every control of the
// page draws.
import type { ReactNode } from 'react';
import { Switch } from 'radix-ui';
import { AlertTriangle, Loader2 } from 'lucide-react';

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

/**
 * A settings row: a title and a description beside its switch (named by
 * them), with a spinner while `busy`. The ids are `id`, `id`-label and
 * `id`-description.
 */
export function SwitchRow({
  id,
  title,
  description,
  checked,
  disabled,
  busy = false,
  onChange,
  className = 'rounded-md border p-3',
}: {
  id: string;
  title: string;
  description: ReactNode;
  checked: boolean;
  disabled?: boolean;
  busy?: boolean;
  onChange: (on: boolean) => void;
  className?: string;
}) {
  return (
    <div className={`flex items-center justify-between gap-4 ${className}`}>
      <div className="text-sm">
        <p id={`${id}-label`} className="font-medium">
          {title}
        </p>
        <p id={`${id}-description`} className="text-muted-foreground">
          {description}
        </p>
      </div>
      <div className="flex items-center gap-2">
        {busy && <Loader2 aria-hidden className="size-4 animate-spin text-muted-foreground" />}
        <SettingSwitch
          id={id}
          checked={checked}
          disabled={disabled}
          onCheckedChange={onChange}
          labelledBy={`${id}-label`}
          describedBy={`${id}-description`}
        />
      </div>
    </div>
  );
}

/**
 * Said in place of a pane whose settings could not be read: nothing of it can
 * be changed, and the rest of the page is not touched.
 */
export function SettingsLoadFailed({ what, className = '' }: { what: string; className?: string }) {
  return (
    <div
      role="alert"
      className={`flex gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100 ${className}`}
    >
      <AlertTriangle aria-hidden className="mt-0.5 size-4 shrink-0" />
      <p>{what} could not be loaded. Your other preferences are unaffected — close and reopen Settings to try again.</p>
    </div>
  );
}
