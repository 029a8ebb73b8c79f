// The user's analytics choice, off unless switched on. Turning it off goes
// through the transparency dialog first; turning it on starts the client
// at once. The installation identifier is shown while analytics is on, so the
// user can quote it when reporting a problem.
import { useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { invoke, Store } from '../../bridge';
import { MIGRATION_KEY, useAnalytics } from '../../contexts/AnalyticsContext';
import { Analytics, ANALYTICS_STORE, analyticsAppVersion } from '../../services/analytics';
import { openLink } from '../../services/config';
import { focusRing } from '../ui/styles';
import { SettingSwitch } from './settingsControls';
import { AnalyticsTransparencyDialog } from './AnalyticsTransparencyDialog';

export const PRIVACY_POLICY_URL = 'https://pelko.dovrane.com/privacy';
/** The desktop framework's name, the platform word an opt-in identifies with. */
const FRAMEWORK_PLATFORM = 'gtk';

async function storeChoice(on: boolean): Promise<void> {
  const store = await Store.load(ANALYTICS_STORE, { autoSave: false });
  await store.set('analyticsOptedIn', on);
  await store.set(MIGRATION_KEY, true);
  await store.save();
}

/** Opting in: store the choice, then start the client as a start with analytics on would, without the start-up events. */
async function optIn(): Promise<void> {
  await storeChoice(true);
  const userId = await Analytics.getPersistentUserId();
  await Analytics.init();
  await Analytics.identify(userId, {
    app_version: await analyticsAppVersion(),
    platform: FRAMEWORK_PLATFORM,
    first_seen: new Date().toISOString(),
    os: navigator.platform,
  });
  await Analytics.startSession(userId);
  await Analytics.trackAppStarted();
  await invoke('track_analytics_enabled').catch(() => {});
}

export function AnalyticsPane() {
  const { isAnalyticsOptedIn, setIsAnalyticsOptedIn } = useAnalytics();
  const [busy, setBusy] = useState(false);
  const [userId, setUserId] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!isAnalyticsOptedIn) {
      setUserId(null);
      return;
    }
    // Switching on creates the identifier; reading it at the same time would create a second one.
    if (busy) return;
    let live = true;
    Analytics.getPersistentUserId().then(
      (id) => live && setUserId(id),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [isAnalyticsOptedIn, busy]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const switchOn = async () => {
    setIsAnalyticsOptedIn(true);
    setBusy(true);
    try {
      await optIn();
    } catch (error) {
      console.warn('Analytics could not be switched on:', error);
      setIsAnalyticsOptedIn(false);
    } finally {
      setBusy(false);
    }
  };

  const askToSwitchOff = () => {
    setConfirming(true);
    invoke('track_analytics_transparency_viewed').catch(() => {});
  };

  const switchOff = async () => {
    setConfirming(false);
    setIsAnalyticsOptedIn(false);
    setBusy(true);
    try {
      await Analytics.disable();
      await storeChoice(false);
    } catch (error) {
      console.warn('Analytics could not be switched off cleanly:', error);
    } finally {
      setBusy(false);
    }
  };

  const copyUserId = async () => {
    if (!userId) return;
    try {
      await navigator.clipboard.writeText(userId);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), 2000);
    Analytics.track('user_id_copied').catch(() => {});
  };

  return (
    <section aria-labelledby="usage-analytics-heading" className="space-y-4">
      <div>
        <h2 id="usage-analytics-heading" className="text-lg font-medium">
          Usage Analytics
        </h2>
        <p className="mt-1 text-sm text-muted-foreground">
          Usage analytics is off by default. You can turn it on to share anonymous product and performance data; no
          personal content is collected.
        </p>
      </div>
      <div className="flex items-center justify-between gap-4 rounded-lg border p-4">
        <div className="text-sm">
          <p id="enable-analytics-label" className="font-medium">
            Enable Analytics
          </p>
          <p id="enable-analytics-description" className="flex items-center gap-1 text-muted-foreground" aria-live="polite">
            {busy && <Loader2 aria-hidden className="size-3 animate-spin" />}
            {busy ? 'Updating...' : 'Off unless you choose to enable it'}
          </p>
        </div>
        <SettingSwitch
          id="enable-analytics"
          checked={isAnalyticsOptedIn}
          disabled={busy}
          onCheckedChange={(on) => void (on ? switchOn() : askToSwitchOff())}
          labelledBy="enable-analytics-label"
          describedBy="enable-analytics-description"
        />
      </div>
      {isAnalyticsOptedIn && userId && (
        <div className="rounded-lg border p-4 text-sm">
          <h3 className="font-medium">Your User ID</h3>
          <p className="text-muted-foreground">Share this ID when reporting issues to help us investigate your issue logs</p>
          <div className="mt-2 flex items-center justify-between gap-3">
            <code className="min-w-0 break-all rounded bg-muted px-2 py-1 font-mono text-xs">{userId}</code>
            <button
              type="button"
              title="Copy User ID"
              onClick={() => void copyUserId()}
              className={`shrink-0 rounded-md border border-input px-3 py-1.5 hover:bg-accent ${focusRing}`}
            >
              <span aria-live="polite">{copied ? 'Copied!' : 'Copy'}</span>
            </button>
          </div>
        </div>
      )}
      <p className="text-sm text-muted-foreground">
        Your meetings, transcripts, and recordings remain completely private and local.{' '}
        <button
          type="button"
          onClick={() => void openLink(PRIVACY_POLICY_URL, 'the privacy policy')}
          className={`rounded-sm text-link underline ${focusRing}`}
        >
          View Privacy Policy
        </button>
      </p>
      <AnalyticsTransparencyDialog
        open={confirming}
        onKeep={() => setConfirming(false)}
        onConfirmDisable={() => void switchOff()}
      />
    </section>
  );
}
