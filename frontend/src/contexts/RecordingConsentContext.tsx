// The reminder that the other participants must be told they are recorded:
// the in-app dialog before a start (until acknowledged on this device, or every
// time when asked to) and the "Recording Started" toast after one. The back
// end's own confirmation comes between them, in `authorize_recording_start`.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { Dialog } from 'radix-ui';
import { AlertTriangle } from 'lucide-react';
import { toast } from 'sonner';
import { Analytics } from '../services/analytics';
import {
  loadShowRecordingNotification,
  setRecordingConsentAcknowledged,
  setShowRecordingNotification,
  shouldShowConsentReminder,
} from '../services/recordingConsent';

export const CONSENT_TITLE = 'Before you record';
export const CONSENT_CONFIRM = 'I confirm participants are informed — start recording';
export const CONSENT_DONT_SHOW = "Don't show this again on this device";
export const RECORDING_STARTED_TITLE = '🔴 Recording Started';

interface RecordingConsentValue {
  /** True when recording may go ahead, false when the user cancelled. */
  ensureRecordingConsent: () => Promise<boolean>;
}

const RecordingConsentContext = createContext<RecordingConsentValue | null>(null);

export function RecordingConsentProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [dontShowAgain, setDontShowAgain] = useState(false);
  const pending = useRef<((proceed: boolean) => void) | null>(null);

  const settle = useCallback((proceed: boolean) => {
    const resolve = pending.current;
    pending.current = null;
    setOpen(false);
    resolve?.(proceed);
  }, []);

  const ensureRecordingConsent = useCallback(async () => {
    if (!(await shouldShowConsentReminder())) return true;
    // One request at a time: a newer one cancels the one still waiting.
    settle(false);
    return new Promise<boolean>((resolve) => {
      pending.current = resolve;
      setDontShowAgain(false);
      setOpen(true);
    });
  }, [settle]);

  const confirm = async () => {
    if (dontShowAgain) {
      try {
        await setRecordingConsentAcknowledged(true);
      } catch {
        // The reminder simply shows again next time.
      }
    }
    settle(true);
  };

  const value = useMemo(() => ({ ensureRecordingConsent }), [ensureRecordingConsent]);

  return (
    <RecordingConsentContext.Provider value={value}>
      {children}
      <Dialog.Root open={open} onOpenChange={(next) => !next && settle(false)}>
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
                onChange={(e) => setDontShowAgain(e.target.checked)}
              />
              {CONSENT_DONT_SHOW}
            </label>
            <div className="mt-6 flex flex-wrap justify-end gap-2">
              <Dialog.Close className="rounded-md border px-4 py-2 text-sm font-medium hover:bg-accent hover:text-accent-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring">
                Cancel
              </Dialog.Close>
              <button
                type="button"
                onClick={() => void confirm()}
                className="rounded-md bg-red-700 px-4 py-2 text-sm font-medium text-white hover:bg-red-800 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring"
              >
                {CONSENT_CONFIRM}
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </RecordingConsentContext.Provider>
  );
}

export function useRecordingConsent(): RecordingConsentValue {
  const value = useContext(RecordingConsentContext);
  if (!value) throw new Error('useRecordingConsent must be used within a RecordingConsentProvider');
  return value;
}

function RecordingStartedToastBody({ id }: { id: string | number }) {
  const [dontShowAgain, setDontShowAgain] = useState(false);
  const acknowledge = async () => {
    try {
      if (dontShowAgain) await setShowRecordingNotification(false);
    } catch {
      // Not stored: the toast stays until it times out, and nothing is recorded.
      return;
    }
    void Analytics.trackButtonClick('recording_notification_acknowledged', 'toast');
    toast.dismiss(id);
  };
  return (
    <div className="mt-1 space-y-2">
      <p>Inform all participants this meeting is being recorded.</p>
      <label className="flex items-center gap-2">
        <input type="checkbox" checked={dontShowAgain} onChange={(e) => setDontShowAgain(e.target.checked)} />
        Don't show this again
      </label>
      <button
        type="button"
        onClick={() => void acknowledge()}
        className="w-full rounded-md bg-red-700 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-800 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring"
      >
        I've Notified Participants
      </button>
    </div>
  );
}

/** Shown after every successful start unless turned off; never fails. */
export async function showRecordingStartedToast(): Promise<void> {
  try {
    if (!(await loadShowRecordingNotification())) return;
  } catch {
    return;
  }
  const id = `recording-started-${Date.now()}`;
  toast.info(RECORDING_STARTED_TITLE, {
    id,
    position: 'bottom-right',
    duration: 10_000,
    description: <RecordingStartedToastBody id={id} />,
  });
}
