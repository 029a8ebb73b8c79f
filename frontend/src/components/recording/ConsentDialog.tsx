// The reminder before a start that the other participants must be told they
// are recorded; its state lives in the recording-consent context.
import { Dialog } from 'radix-ui';
import { AlertTriangle } from 'lucide-react';

const CONSENT_TITLE = 'Before you record';
const CONSENT_CONFIRM = 'I confirm participants are informed — start recording';
const CONSENT_DONT_SHOW = "Don't show this again on this device";

export function ConsentDialog({
  open,
  dontShowAgain,
  onDontShowAgainChange,
  onCancel,
  onConfirm,
}: {
  open: boolean;
  dontShowAgain: boolean;
  onDontShowAgainChange: (value: boolean) => void;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 w-[min(34rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg">
          <div className="flex items-center gap-3">
            <AlertTriangle aria-hidden className="size-6 shrink-0 text-red-600 dark:text-red-400" />
            <Dialog.Title className="text-lg font-semibold">{CONSENT_TITLE}</Dialog.Title>
          </div>
          <Dialog.Description className="mt-3 text-sm text-muted-foreground">
            Pelko captures your microphone and system audio and transcribes it locally on this device. Nothing is
            uploaded to start a recording. The raw audio remains on this device until you delete the meeting.
          </Dialog.Description>
          <div className="mt-4 flex gap-3 rounded-lg border border-amber-300 bg-amber-50 p-3 text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
            <AlertTriangle aria-hidden className="mt-0.5 size-4 shrink-0" />
            <div className="text-sm">
              <p className="font-semibold">You are responsible for participant consent</p>
              <p className="mt-1">
                Recording laws vary by jurisdiction and many require that every participant is informed or gives
                consent before recording. By continuing, you confirm that all participants in this
                meeting/conversation are aware they are being recorded and that you have any consent required where
                you are.
              </p>
            </div>
          </div>
          <label className="mt-4 flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              className="size-4 accent-red-700"
              checked={dontShowAgain}
              onChange={(e) => onDontShowAgainChange(e.target.checked)}
            />
            {CONSENT_DONT_SHOW}
          </label>
          <div className="mt-6 flex flex-wrap justify-end gap-2">
            <Dialog.Close className="rounded-md border px-4 py-2 text-sm font-medium hover:bg-accent hover:text-accent-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring">
              Cancel
            </Dialog.Close>
            <button
              type="button"
              onClick={onConfirm}
              className="rounded-md bg-red-700 px-4 py-2 text-sm font-medium text-white hover:bg-red-800 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring"
            >
              {CONSENT_CONFIRM}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
