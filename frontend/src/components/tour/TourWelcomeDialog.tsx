// The tour's first screen: what the sample meeting shows, with the choice of
// taking the tour or going straight to a recording of one's own.
import { useRef } from 'react';
import { Dialog } from 'radix-ui';
import { Mic, Sparkles, X } from 'lucide-react';
import { focusRing } from '../ui/styles';
import { WELCOME_TEXT } from '../../logic/tourSteps';

export interface TourWelcomeDialogProps {
  open: boolean;
  onTakeTour: () => void;
  onSkip: () => void;
  /** Closed by its close button, Escape or a click outside. */
  onDismiss: () => void;
}

export function TourWelcomeDialog({ open, onTakeTour, onSkip, onDismiss }: TourWelcomeDialogProps) {
  // After a skip the focus belongs to the record button the skip points at, not
  // to whatever had it before the dialog opened.
  const skipped = useRef(false);
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onDismiss()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          onOpenAutoFocus={() => {
            skipped.current = false;
          }}
          onCloseAutoFocus={(e) => {
            if (skipped.current) e.preventDefault();
          }}
          className="animate-in fixed left-1/2 top-1/2 z-50 w-[min(32rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 rounded-2xl border bg-popover p-8 text-popover-foreground shadow-lg">
          <Dialog.Close
            aria-label="Close"
            className={`absolute top-4 right-4 rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground ${focusRing}`}
          >
            <X aria-hidden className="size-4" />
          </Dialog.Close>
          <div className="flex flex-col items-center text-center">
            <span className="flex size-12 items-center justify-center rounded-full bg-primary/10 text-primary">
              <Sparkles aria-hidden className="size-6" />
            </span>
            <Dialog.Title className="mt-4 text-xl font-semibold">{WELCOME_TEXT.title}</Dialog.Title>
            <Dialog.Description className="mt-2 text-sm text-muted-foreground">{WELCOME_TEXT.body}</Dialog.Description>
            <button
              type="button"
              onClick={onTakeTour}
              className={`mt-6 w-full rounded-md bg-primary px-4 py-2.5 text-sm font-medium text-primary-foreground hover:bg-primary/90 ${focusRing}`}
            >
              {WELCOME_TEXT.take}
            </button>
            <button
              type="button"
              onClick={() => {
                skipped.current = true;
                onSkip();
              }}
              className={`mt-2 inline-flex w-full items-center justify-center gap-2 rounded-md px-4 py-2.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground ${focusRing}`}
            >
              <Mic aria-hidden className="size-4" />
              {WELCOME_TEXT.skip}
            </button>
            <p className="mt-4 text-xs text-muted-foreground">{WELCOME_TEXT.footer}</p>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
