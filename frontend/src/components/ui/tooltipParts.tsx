// The tooltip primitive, loaded with the first tooltip (see tooltip.tsx).
// `Tooltip` is the primitive's own parts, its root joined to the window's
// tooltip group: each root carries the primitive's provider, so that the
// shell needs none of this file, and the group tells it whether to wait.
import { useEffect, useRef, type ComponentProps } from 'react';
import { Tooltip as Primitive } from 'radix-ui';
import { TOOLTIP_DELAY_MS, useTooltipGroup, type HintProps } from './tooltip';

function Root({ delayDuration, onOpenChange, ...props }: ComponentProps<typeof Primitive.Root>) {
  const group = useTooltipGroup();
  const { openChanged } = group;
  return (
    <Primitive.Provider delayDuration={group.instant ? 0 : (delayDuration ?? TOOLTIP_DELAY_MS)} skipDelayDuration={0}>
      <Primitive.Root
        {...props}
        onOpenChange={(open) => {
          openChanged(open);
          onOpenChange?.(open);
        }}
      />
    </Primitive.Provider>
  );
}

export const Tooltip = {
  Root,
  Trigger: Primitive.Trigger,
  Portal: Primitive.Portal,
  Content: Primitive.Content,
};

/** `Hint` once loaded: the control as the trigger of its tooltip. */
export function Hint({
  label,
  children,
  side,
  sideOffset = 6,
  className = 'z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background',
  focusOnMount,
}: HintProps & { focusOnMount: boolean }) {
  const trigger = useRef<HTMLButtonElement>(null);
  const refocus = useRef(focusOnMount);
  useEffect(() => {
    if (refocus.current) trigger.current?.focus();
  }, []);
  return (
    <Root>
      <Tooltip.Trigger asChild ref={trigger}>
        {children}
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side={side} sideOffset={sideOffset} className={className}>
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Root>
  );
}
