// The user's acknowledgment of the participant-consent reminder, and whether
// the reminder comes before every recording. Both live in the interface's own
// store file; a write that fails puts the previous values back on screen.
// The host draws the card around the pane.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, CheckCircle2, Info, Loader2 } from 'lucide-react';
import {
  loadRecordingConsent,
  setRecordingConsentAcknowledged,
  setRecordingConsentAlwaysAsk,
  type RecordingConsent,
} from '../../services/recordingConsent';
import { SwitchRow } from './settingsControls';
import { focusRing } from '../ui/styles';

export function RecordingConsentSettings() {
  const [consent, setConsent] = useState<RecordingConsent | null>(null);
  const [updating, setUpdating] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    void loadRecordingConsent().then((loaded) => {
      if (mounted.current) setConsent(loaded);
    });
    return () => {
      mounted.current = false;
    };
  }, []);

  /** Shows `next` at once and writes it; the values from before come back when the write fails. */
  const change = async (next: RecordingConsent, write: () => Promise<void>) => {
    const before = consent;
    setConsent(next);
    setUpdating(true);
    try {
      await write();
    } catch {
      if (mounted.current) setConsent(before);
    } finally {
      if (mounted.current) setUpdating(false);
    }
  };

  return (
    <div>
      <h2 id="recording-consent-heading" className="text-lg font-medium">
        Recording Consent
      </h2>
      <p className="mt-1 text-sm text-muted-foreground">
        Before your first recording, Pelko reminds you that recording laws vary by jurisdiction and that you are
        responsible for ensuring all participants are informed or consent. This acknowledgment is stored locally on this
        device.
      </p>

      {consent === null ? (
        <div role="status" className="mt-4 flex items-center gap-2 text-sm text-muted-foreground">
          <Loader2 aria-hidden className="size-4 animate-spin" />
          Loading recording consent settings...
        </div>
      ) : (
        <div className="mt-4 space-y-4">
          <div className="flex gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
            <AlertTriangle aria-hidden className="mt-0.5 size-4 shrink-0" />
            <div>
              <p className="font-medium">Multi-party consent</p>
              <p>
                Many jurisdictions require every participant to be informed or to consent before a conversation is
                recorded. Make sure everyone in the meeting/conversation is aware, and obtain any consent required where
                you are, before you start.
              </p>
            </div>
          </div>

          <div className="flex items-center justify-between gap-4 rounded-md border p-3">
            <div className="flex gap-3">
              <CheckCircle2
                aria-hidden
                className={`mt-0.5 size-5 shrink-0 ${consent.acknowledged ? 'text-green-600 dark:text-green-400' : 'text-muted-foreground'}`}
              />
              <div>
                <p className="text-sm font-medium">Acknowledgment</p>
                <p className="text-sm text-muted-foreground">
                  {consent.acknowledged
                    ? 'You have acknowledged the consent reminder on this device.'
                    : 'The consent reminder will be shown before your next recording.'}
                </p>
              </div>
            </div>
            {consent.acknowledged && (
              <button
                type="button"
                disabled={updating}
                onClick={() =>
                  void change({ ...consent, acknowledged: false }, () => setRecordingConsentAcknowledged(false))
                }
                className={`rounded-md border px-3 py-1.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
              >
                Reset
              </button>
            )}
          </div>

          <SwitchRow
            id="consent-always-ask"
            title="Show the consent reminder before each recording"
            description={updating ? 'Updating...' : 'When on, the reminder appears every time, even after you acknowledge it'}
            checked={consent.alwaysAsk}
            disabled={updating}
            busy={updating}
            onChange={(alwaysAsk) => void change({ ...consent, alwaysAsk }, () => setRecordingConsentAlwaysAsk(alwaysAsk))}
          />

          <div className="flex gap-3 rounded-md border border-blue-300 bg-blue-50 p-3 text-sm text-blue-950 dark:border-blue-700 dark:bg-blue-950 dark:text-blue-100">
            <Info aria-hidden className="mt-0.5 size-4 shrink-0" />
            <p>
              Pelko cannot verify consent for you. This reminder is guidance only and does not constitute legal advice;
              recording laws differ by country and region.
            </p>
          </div>
        </div>
      )}
    </div>
  );
}
