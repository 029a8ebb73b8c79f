// The reminder that the other participants must be told they are recorded:
// the in-app dialog before a start (until acknowledged on this device, or every
// time when asked to) and the "Recording Started" toast after one. The back
// end's own confirmation comes between them, in `authorize_recording_start`.
import { createContext, lazy, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { toast } from '../components/ui/toast';
import { OnFirstUse } from '../components/ui/OnFirstUse';
import { Analytics } from '../services/analytics';
import {
  loadShowRecordingNotification,
  setRecordingConsentAcknowledged,
  setShowRecordingNotification,
  shouldShowConsentReminder,
} from '../services/recordingConsent';

// The reminder's dialog loads the first time a start asks for it.
const ConsentDialog = lazy(() =>
  import('../components/recording/ConsentDialog').then((m) => ({ default: m.ConsentDialog })),
);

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
      <OnFirstUse when={open}>
        <ConsentDialog
          open={open}
          dontShowAgain={dontShowAgain}
          onDontShowAgainChange={setDontShowAgain}
          onCancel={() => settle(false)}
          onConfirm={() => void confirm()}
        />
      </OnFirstUse>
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
