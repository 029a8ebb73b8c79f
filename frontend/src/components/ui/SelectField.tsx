// A list to pick one entry from, drawn the same way wherever a page offers one
// (the accessible select primitive: a combobox that opens a listbox).
import { Select } from 'radix-ui';
import { Check, ChevronDown } from 'lucide-react';

import { focusRing } from './styles';

export interface SelectOption {
  value: string;
  label: string;
}

export function SelectField({
  id,
  value,
  onValueChange,
  options,
  placeholder,
  disabled,
  labelledBy,
  describedBy,
  className = 'w-full',
}: {
  id?: string;
  /** The chosen entry's value; '' shows the placeholder. */
  value: string;
  onValueChange: (value: string) => void;
  options: readonly SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  labelledBy?: string;
  describedBy?: string;
  /** Width and other layout of the closed list. */
  className?: string;
}) {
  return (
    <Select.Root value={value || undefined} onValueChange={onValueChange} disabled={disabled}>
      <Select.Trigger
        id={id}
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        className={`flex h-10 items-center justify-between gap-2 rounded-md border border-input bg-background px-3 text-left text-sm disabled:cursor-not-allowed disabled:opacity-60 ${className} ${focusRing}`}
      >
        <span className="truncate">
          <Select.Value placeholder={placeholder} />
        </span>
        <Select.Icon>
          <ChevronDown aria-hidden className="size-4 text-muted-foreground" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          sideOffset={4}
          className="z-50 max-h-72 min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-md border bg-popover text-popover-foreground shadow-md"
        >
          <Select.Viewport className="p-1">
            {options.map((option) => (
              <Select.Item
                key={option.value}
                value={option.value}
                className="relative flex cursor-default select-none items-center rounded-sm py-1.5 pl-8 pr-2 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground"
              >
                <Select.ItemIndicator className="absolute left-2 inline-flex items-center">
                  <Check aria-hidden className="size-4" />
                </Select.ItemIndicator>
                <Select.ItemText>{option.label}</Select.ItemText>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}
