// The model picker of the summary settings: a button that opens a searchable
// list of the provider's models.
import { useId, useState } from 'react';
import { Popover } from 'radix-ui';
import { Command } from 'cmdk';
import { Check, ChevronsUpDown, Loader2 } from 'lucide-react';
import { focusRing } from '../ui/styles';


export function ModelPicker({
  models,
  value,
  loading,
  onChange,
}: {
  models: readonly string[];
  value: string;
  loading: boolean;
  onChange: (model: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const labelId = useId();
  const valueId = useId();

  return (
    <Popover.Root open={open} onOpenChange={setOpen} modal>
      <span id={labelId} className="sr-only">
        Model
      </span>
      <Popover.Trigger
        type="button"
        role="combobox"
        aria-expanded={open}
        aria-labelledby={`${labelId} ${valueId}`}
        className={`flex h-10 min-w-0 flex-1 items-center justify-between gap-2 rounded-md border border-input bg-background px-3 text-left text-sm hover:bg-accent ${focusRing}`}
      >
        <span id={valueId} className={`truncate ${value ? '' : 'text-muted-foreground'}`}>
          {value || 'Select model...'}
        </span>
        <ChevronsUpDown aria-hidden className="size-4 shrink-0 opacity-60" />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          align="start"
          sideOffset={4}
          className="z-50 w-[var(--radix-popover-trigger-width)] min-w-72 rounded-md border bg-popover p-0 text-popover-foreground shadow-md"
        >
          <Command label="Search models" className="flex flex-col">
            <Command.Input
              placeholder="Search models..."
              className="h-10 border-b border-input bg-transparent px-3 text-sm outline-none placeholder:text-muted-foreground"
            />
            <Command.List className="max-h-72 overflow-y-auto p-1">
              {loading ? (
                <Command.Loading>
                  <div className="flex items-center gap-2 px-2 py-3 text-sm text-muted-foreground">
                    <Loader2 aria-hidden className="size-4 animate-spin" />
                    Loading models...
                  </div>
                </Command.Loading>
              ) : (
                <Command.Empty className="px-2 py-3 text-sm text-muted-foreground">No models found.</Command.Empty>
              )}
              {models.map((model) => (
                <Command.Item
                  key={model}
                  value={model}
                  onSelect={() => {
                    onChange(model);
                    setOpen(false);
                  }}
                  className="flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-sm data-[selected=true]:bg-accent data-[selected=true]:text-accent-foreground"
                >
                  <Check aria-hidden className={`size-4 shrink-0 ${model === value ? 'opacity-100' : 'opacity-0'}`} />
                  <span className="truncate">{model}</span>
                </Command.Item>
              ))}
            </Command.List>
          </Command>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
