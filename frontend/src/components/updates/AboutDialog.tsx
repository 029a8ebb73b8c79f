// The sidebar's two ways into the About dialog: the product mark and the info
// button. Each is the trigger of a dialog of its own holding the About panel.
import { cloneElement, forwardRef, lazy, useState, type ComponentPropsWithoutRef, type ReactElement } from 'react';
import { Info } from 'lucide-react';
import { OnFirstUse } from '../ui/OnFirstUse';
import { focusRing } from '../ui/styles';

// The dialog (and the analytics and update parts its panel holds) loads when it first opens.
const AboutDialogWindow = lazy(() => import('./AboutDialogWindow').then((m) => ({ default: m.AboutDialogWindow })));

export function AboutDialog({ trigger }: { trigger: ReactElement<ComponentPropsWithoutRef<'button'>> }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      {cloneElement(trigger, { onClick: () => setOpen(true), 'aria-haspopup': 'dialog', 'aria-expanded': open })}
      <OnFirstUse when={open}>
        <AboutDialogWindow open={open} onOpenChange={setOpen} />
      </OnFirstUse>
    </>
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
