// The user's analytics choice. It is off unless the user switched it on, and
// a choice stored before the default became "off" is reset to off once. Only
// when it is on does the page create the analytics client, identify the
// installation and open a session.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { isInDesktopShell, Store } from '../bridge';
import { Analytics, ANALYTICS_STORE, analyticsAppVersion } from '../services/analytics';

export const MIGRATION_KEY = 'analyticsDefaultOffMigrationV1';

interface AnalyticsContextValue {
  isAnalyticsOptedIn: boolean;
  setIsAnalyticsOptedIn: (on: boolean) => void;
}

const AnalyticsContext = createContext<AnalyticsContextValue>({
  isAnalyticsOptedIn: false,
  setIsAnalyticsOptedIn: () => {},
});

/** Reads the stored choice, applying the one-time reset to off; answers whether analytics is on. */
export async function readAnalyticsChoice(): Promise<boolean> {
  const store = await Store.load(ANALYTICS_STORE, { autoSave: false, defaults: { analyticsOptedIn: false } });
  if ((await store.get('analyticsOptedIn')) === undefined) await store.set('analyticsOptedIn', false);
  if ((await store.get(MIGRATION_KEY)) === undefined) {
    await store.set('analyticsOptedIn', false);
    await store.set(MIGRATION_KEY, true);
    await store.save();
    return false;
  }
  return (await store.get('analyticsOptedIn')) === true;
}

/** What a start with analytics on sends: identification, a session and the start-up events. */
async function startAnalytics(): Promise<void> {
  const userId = await Analytics.getPersistentUserId();
  await Analytics.init();
  const device = Analytics.getDeviceInfo();
  const store = await Store.load(ANALYTICS_STORE, { autoSave: false });
  await store.set('platform', device.platform);
  await store.set('os_version', device.os_version);
  await store.set('architecture', device.architecture);
  if ((await store.get('first_launch_date')) === undefined) await store.set('first_launch_date', new Date().toISOString());
  await store.save();
  await Analytics.identify(userId, {
    app_version: await analyticsAppVersion(),
    platform: device.platform,
    os_version: device.os_version,
    architecture: device.architecture,
    first_seen: new Date().toISOString(),
  });
  const sessionId = await Analytics.startSession(userId);
  if (sessionId) await Analytics.trackSessionStarted(sessionId);
  await Analytics.checkAndTrackFirstLaunch();
  await Analytics.trackAppStarted();
  await Analytics.checkAndTrackDailyUsage();
  window.addEventListener('beforeunload', () => {
    if (!sessionId) return;
    void Analytics.trackSessionEnded(sessionId).then(() => Analytics.cleanup());
  });
}

export function AnalyticsProvider({ children }: { children: ReactNode }) {
  const [isAnalyticsOptedIn, setIsAnalyticsOptedIn] = useState(false);

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    (async () => {
      const on = await readAnalyticsChoice();
      if (!live) return;
      setIsAnalyticsOptedIn(on);
      if (on) await startAnalytics();
    })().catch((error) => console.warn('Analytics did not start:', error));
    return () => {
      live = false;
    };
  }, []);

  const value = useMemo(() => ({ isAnalyticsOptedIn, setIsAnalyticsOptedIn }), [isAnalyticsOptedIn]);
  return <AnalyticsContext.Provider value={value}>{children}</AnalyticsContext.Provider>;
}

export function useAnalytics(): AnalyticsContextValue {
  return useContext(AnalyticsContext);
}
