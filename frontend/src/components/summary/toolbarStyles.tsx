// What the summary toolbar's controls share: the look of a button in its
// group and the tooltip they carry.
import type { ReactNode } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { focusRing } from '../ui/styles';

export const toolbarButton = `inline-flex h-8 shrink-0 items-center gap-1.5 px-2.5 text-sm font-medium first:rounded-l-md last:rounded-r-md hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`;

export function ToolbarTooltip({ children }: { children: ReactNode }) {
  return (
    <Tooltip.Portal>
      <Tooltip.Content sideOffset={6} className="z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background">
        {children}
      </Tooltip.Content>
    </Tooltip.Portal>
  );
}
