// The sidebar's two ways into the About dialog: the product mark and the info
// button. Each is the trigger of a dialog of its own holding the About panel.
import { forwardRef, type ComponentPropsWithoutRef, type ReactElement } from 'react';
import { Dialog, VisuallyHidden } from 'radix-ui';
import { Info, X } from 'lucide-react';
import { focusRing } from '../ui/styles';
import { AboutPanel } from './AboutPanel';

export function AboutDialog({ trigger }: { trigger: ReactElement }) {
  return (
    <Dialog.Root>
      <Dialog.Trigger asChild>{trigger}</Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 w-[min(44rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover text-popover-foreground shadow-lg"
        >
          <VisuallyHidden.Root asChild>
            <Dialog.Title>About Pelko</Dialog.Title>
          </VisuallyHidden.Root>
          <Dialog.Close aria-label="Close" className={`absolute right-3 top-3 z-10 rounded p-1 hover:bg-accent ${focusRing}`}>
            <X aria-hidden className="size-4" />
          </Dialog.Close>
          <AboutPanel />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

type ButtonProps = ComponentPropsWithoutRef<'button'>;

// The triggers take the props and ref the dialog's trigger hands them.
const LogoButton = forwardRef<HTMLButtonElement, ButtonProps & { collapsed: boolean }>(function LogoButton(
  { collapsed, className, ...props },
  ref,
) {
  return (
    <button
      ref={ref}
      type="button"
      {...props}
      className={`flex items-center gap-2 rounded-md ${focusRing} ${className ?? ''}`}
    >
      {collapsed ? (
        <img src="/pelko-mark.svg" alt="Pelko" width={32} height={32} className="size-8" />
      ) : (
        <>
          <img src="/pelko-mark.svg" alt="" width={26} height={26} className="size-[26px]" />
          <span className="bg-linear-to-r from-blue-700 to-violet-700 bg-clip-text text-lg font-bold tracking-tight text-transparent dark:from-blue-300 dark:to-violet-300">
            pelko
          </span>
        </>
      )}
    </button>
  );
});

const AboutButton = forwardRef<HTMLButtonElement, ButtonProps & { collapsed: boolean }>(function AboutButton(
  { collapsed, className, ...props },
  ref,
) {
  return (
    <button
      ref={ref}
      type="button"
      title="About Pelko"
      aria-label={collapsed ? 'About Pelko' : undefined}
      {...props}
      className={`flex items-center gap-1.5 rounded-md text-muted-foreground hover:bg-accent hover:text-accent-foreground ${focusRing} ${
        collapsed ? 'h-10 w-10 justify-center' : 'p-1.5 text-xs'
      } ${className ?? ''}`}
    >
      <Info className="size-4" aria-hidden />
      {!collapsed && <span>About</span>}
    </button>
  );
});

/** The product mark (and, expanded, the product word); opens the About dialog. */
export function Logo({ collapsed = false }: { collapsed?: boolean }) {
  return <AboutDialog trigger={<LogoButton collapsed={collapsed} />} />;
}

/** The info button; opens the About dialog. */
export function About({ collapsed = false }: { collapsed?: boolean }) {
  return <AboutDialog trigger={<AboutButton collapsed={collapsed} />} />;
}
