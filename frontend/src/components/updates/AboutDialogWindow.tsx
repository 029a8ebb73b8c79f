// The About dialog's window: the About panel, loaded with it the first time
// the dialog opens.
import { Dialog, VisuallyHidden } from 'radix-ui';
import { X } from 'lucide-react';
import { focusRing } from '../ui/styles';
import { AboutPanel } from './AboutPanel';

export function AboutDialogWindow({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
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
