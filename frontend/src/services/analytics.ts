// The one way the pages send analytics. Nothing is sent until the user opted
// in and `init` created the back end's client; every event and property is
// checked against the catalogue here before any call, and every failure is
// swallowed: analytics never disturbs the user.
import { getAppVersion, invoke, Store, type Command } from '../bridge';
import { filterIdentify, filterProperties, isValidUserId } from './analyticsFilter';

export const ANALYTICS_STORE = 'analytics.json';
const SESSION_USER_ID = 'pelko_user_id';
const SESSION_FIRST_LAUNCH = 'is_first_launch';

export interface DeviceInfo {
  platform: string;
  os_version: string;
  architecture: string;
}

/** Today's UTC date, "YYYY-MM-DD". */
export function utcToday(now = new Date()): string {
  return now.toISOString().slice(0, 10);
}

function userAgent(): string {
  return (typeof navigator === 'undefined' ? '' : navigator.userAgent).toLowerCase();
}

function sessionStore(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

/** A fresh installation identifier: "user_", the milliseconds, "_" and up to 9 base-36 characters. */
export function newUserId(now = Date.now(), random = Math.random()): string {
  const digits = random.toString(36).split('.')[1] ?? '';
  return `user_${now}_${digits.slice(0, 9)}`;
}

async function quietly(cmd: Command, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return await invoke(cmd, args);
  } catch {
    return undefined;
  }
}

export class Analytics {
  private static initialized = false;
  private static currentUserId: string | null = null;
  private static initializing: Promise<void> | null = null;
  private static sessionStartTime: number | null = null;
  private static meetingsInSession = 0;
  private static deviceInfo: DeviceInfo | null = null;

  static async init(): Promise<void> {
    if (Analytics.initialized) return;
    Analytics.initializing ??= (async () => {
      try {
        await invoke('init_analytics');
        Analytics.initialized = true;
      } finally {
        Analytics.initializing = null;
      }
    })();
    return Analytics.initializing;
  }

  static async disable(): Promise<void> {
    try {
      await invoke('disable_analytics');
      Analytics.initialized = false;
      Analytics.currentUserId = null;
      Analytics.initializing = null;
    } catch {
      // Swallowed like every analytics failure.
    }
  }

  static reset(): void {
    Analytics.initialized = false;
    Analytics.currentUserId = null;
  }

  static isInitialized(): boolean {
    return Analytics.initialized;
  }

  static async isEnabled(): Promise<boolean> {
    return (await quietly('is_analytics_enabled')) === true;
  }

  static async isSessionActive(): Promise<boolean> {
    if (!Analytics.initialized) return false;
    return (await quietly('is_analytics_session_active')) === true;
  }

  static async track(event: string, properties: Record<string, unknown> = {}): Promise<void> {
    if (!Analytics.initialized) return;
    const kept = filterProperties(event, properties);
    if (kept === null) return;
    await quietly('track_event', { eventName: event, properties: kept });
  }

  static async identify(userId: string, properties: Record<string, unknown> = {}): Promise<void> {
    if (!Analytics.initialized || !isValidUserId(userId)) return;
    try {
      await invoke('identify_user', { userId, properties: filterIdentify(properties) });
      Analytics.currentUserId = userId;
    } catch {
      // Swallowed.
    }
  }

  static async startSession(userId: string): Promise<string | null> {
    if (!Analytics.initialized) return null;
    try {
      const id = await invoke<string>('start_analytics_session', { userId });
      Analytics.currentUserId = userId;
      return id;
    } catch {
      return null;
    }
  }

  static async endSession(): Promise<void> {
    if (Analytics.initialized) await quietly('end_analytics_session');
  }

  static cleanup(): Promise<void> {
    return Analytics.endSession();
  }

  private static async command(cmd: Command, args?: Record<string, unknown>): Promise<void> {
    if (Analytics.initialized) await quietly(cmd, args);
  }

  static trackDailyActiveUser() {
    return Analytics.command('track_daily_active_user');
  }
  static trackUserFirstLaunch() {
    return Analytics.command('track_user_first_launch');
  }
  static trackMeetingStarted() {
    return Analytics.command('track_meeting_started');
  }
  static trackRecordingStarted() {
    return Analytics.command('track_recording_started');
  }
  static trackMeetingDeleted() {
    return Analytics.command('track_meeting_deleted');
  }
  static trackRecordingStopped(durationSeconds: number) {
    return Analytics.command('track_recording_stopped', { durationSeconds });
  }
  static trackSettingsChanged(settingType: string) {
    return Analytics.command('track_settings_changed', { settingType });
  }
  static trackFeatureUsed(featureName: string) {
    return Analytics.command('track_feature_used', { featureName });
  }
  static trackCustomPromptUsed(promptLength: number) {
    return Analytics.command('track_custom_prompt_used', { promptLength });
  }
  static trackSummaryGenerationCompleted(provider: string, model: string, success: boolean, durationSeconds?: number) {
    return Analytics.command('track_summary_generation_completed', {
      modelProvider: provider,
      modelName: model,
      success,
      ...(durationSeconds === undefined ? {} : { durationSeconds }),
    });
  }

  static getCurrentUserId(): string | null {
    return Analytics.currentUserId;
  }

  /** The installation identifier, created (and marked as a first launch) on first use. */
  static async getPersistentUserId(): Promise<string> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      const existing = await store.get<string>('user_id');
      if (existing) return existing;
      const id = newUserId();
      await store.set('user_id', id);
      await store.set('is_first_launch', true);
      await store.save();
      return id;
    } catch {
      // Without the store the identifier lasts as long as the window's session storage.
      const session = sessionStore();
      const existing = session?.getItem(SESSION_USER_ID);
      if (existing) return existing;
      const id = newUserId();
      session?.setItem(SESSION_USER_ID, id);
      session?.setItem(SESSION_FIRST_LAUNCH, 'true');
      return id;
    }
  }

  static async checkAndTrackFirstLaunch(): Promise<void> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      if ((await store.get<boolean>('is_first_launch')) === true) {
        await Analytics.trackUserFirstLaunch();
        await store.set('is_first_launch', false);
        await store.save();
      }
    } catch {
      const session = sessionStore();
      if (session?.getItem(SESSION_FIRST_LAUNCH) === 'true') {
        await Analytics.trackUserFirstLaunch();
        session.removeItem(SESSION_FIRST_LAUNCH);
      }
    }
  }

  static async checkAndTrackDailyUsage(): Promise<void> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      const today = utcToday();
      if ((await store.get<string>('last_daily_tracked')) !== today) {
        await Analytics.trackDailyActiveUser();
        await store.set('last_daily_tracked', today);
        await store.save();
      }
    } catch {
      // The daily check is skipped without the store.
    }
  }

  static getPlatform(): string {
    const ua = userAgent();
    if (ua.includes('mac')) return 'macOS';
    if (ua.includes('win')) return 'Windows';
    if (ua.includes('linux')) return 'Linux';
    return 'unknown';
  }

  static getOSVersion(): string {
    return Analytics.getPlatform();
  }

  static getDeviceInfo(): DeviceInfo {
    if (Analytics.deviceInfo) return Analytics.deviceInfo;
    try {
      const ua = userAgent();
      const architecture =
        ua.includes('arm') || ua.includes('aarch64')
          ? 'aarch64'
          : ua.includes('x86_64') || ua.includes('x64')
            ? 'x86_64'
            : ua.includes('x86')
              ? 'x86'
              : 'unknown';
      Analytics.deviceInfo = { platform: Analytics.getPlatform(), os_version: Analytics.getOSVersion(), architecture };
      return Analytics.deviceInfo;
    } catch {
      return { platform: 'unknown', os_version: 'unknown', architecture: 'unknown' };
    }
  }

  /** Whole days since the ISO time stored under `key`; null when absent or unreadable. */
  static async calculateDaysSince(key: string): Promise<number | null> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      const stored = await store.get<string>(key);
      if (!stored) return null;
      const then = Date.parse(stored);
      return Number.isNaN(then) ? null : Math.floor((Date.now() - then) / 86_400_000);
    } catch {
      return null;
    }
  }

  static async trackSessionStarted(_sessionId: string): Promise<void> {
    if (!Analytics.initialized) return;
    Analytics.sessionStartTime = Date.now();
    Analytics.meetingsInSession = 0;
    let totalMeetings = 0;
    try {
      const store = await Store.load(ANALYTICS_STORE);
      totalMeetings = (await store.get<number>('total_meetings')) ?? 0;
    } catch {
      // Counted as none.
    }
    const device = Analytics.getDeviceInfo();
    await Analytics.track('session_started', {
      days_since_last_meeting: (await Analytics.calculateDaysSince('last_meeting_date')) ?? 'null',
      total_meetings: totalMeetings,
      platform: device.platform,
      architecture: device.architecture,
    });
  }

  static async trackSessionEnded(_sessionId: string): Promise<void> {
    if (!Analytics.initialized || Analytics.sessionStartTime === null) return;
    const device = Analytics.getDeviceInfo();
    await Analytics.track('session_ended', {
      session_duration_seconds: (Date.now() - Analytics.sessionStartTime) / 1000,
      meetings_in_session: Analytics.meetingsInSession,
      platform: device.platform,
      architecture: device.architecture,
    });
  }

  /** Counts a saved recording, whether or not analytics is on. */
  static async updateMeetingCount(): Promise<void> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      const today = utcToday();
      const daily = (await store.get<Record<string, number>>('daily_meeting_counts')) ?? {};
      await store.set('total_meetings', ((await store.get<number>('total_meetings')) ?? 0) + 1);
      await store.set('last_meeting_date', new Date().toISOString());
      await store.set('daily_meeting_counts', { ...daily, [today]: (daily[today] ?? 0) + 1 });
      await store.save();
    } catch {
      // The counters are skipped without the store.
    }
  }

  static async getMeetingsCountToday(): Promise<number> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      return (await store.get<Record<string, number>>('daily_meeting_counts'))?.[utcToday()] ?? 0;
    } catch {
      return 0;
    }
  }

  static async getTotalMeetings(): Promise<number> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      return (await store.get<number>('total_meetings')) ?? 0;
    } catch {
      return 0;
    }
  }

  static async trackMeetingCompleted(stats: {
    duration_seconds: number;
    transcript_segments: number;
    transcript_word_count: number;
    words_per_minute: number;
    meetings_today: number;
  }): Promise<void> {
    if (!Analytics.initialized) return;
    const device = Analytics.getDeviceInfo();
    const now = new Date();
    await Analytics.track('meeting_completed', {
      ...stats,
      words_per_minute: stats.words_per_minute.toFixed(2),
      day_of_week: now.getDay(),
      hour_of_day: now.getHours(),
      platform: device.platform,
      architecture: device.architecture,
    });
    Analytics.meetingsInSession += 1;
  }

  static async trackExport({ format }: { format: string }): Promise<void> {
    if (!Analytics.initialized) return;
    const device = Analytics.getDeviceInfo();
    await Analytics.track('summary_exported', {
      export_format: format,
      platform: device.platform,
      architecture: device.architecture,
    });
  }

  /** Counts one copy of `copyType` today (`copy_counts`); the day's count, or null without the store. */
  private static async countCopy(copyType: 'transcript' | 'summary'): Promise<number | null> {
    try {
      const store = await Store.load(ANALYTICS_STORE);
      const today = utcToday();
      const counts = (await store.get<Record<string, Record<string, number>>>('copy_counts')) ?? {};
      const day = counts[today] ?? {};
      const copies = (day[copyType] ?? 0) + 1;
      await store.set('copy_counts', { ...counts, [today]: { ...day, [copyType]: copies } });
      await store.save();
      return copies;
    } catch {
      return null;
    }
  }

  /** A copy of a meeting's transcript (or summary) to the clipboard, with the copies of that kind today. */
  static async trackCopy(
    copyType: 'transcript' | 'summary',
    figures: { transcript_length?: number; word_count?: number } = {},
  ): Promise<void> {
    if (!Analytics.initialized) return;
    const copiesToday = await Analytics.countCopy(copyType);
    const device = Analytics.getDeviceInfo();
    await Analytics.track(copyType === 'transcript' ? 'transcript_copied' : 'summary_copied', {
      copy_type: copyType,
      ...(copiesToday === null ? {} : { copy_count_today: copiesToday }),
      ...(copyType === 'transcript' ? figures : {}),
      platform: device.platform,
      architecture: device.architecture,
    });
  }

  static trackPageView(page: string) {
    return Analytics.track('page_view', { page });
  }

  static async trackSummaryGenerationStarted(
    provider: string,
    model: string,
    transcriptLength: number,
    minutesSinceRecording?: number,
  ): Promise<void> {
    if (!Analytics.initialized) return;
    const device = Analytics.getDeviceInfo();
    await Analytics.track('summary_generation_started', {
      model_provider: provider,
      model_name: model,
      transcript_length: transcriptLength,
      platform: device.platform,
      architecture: device.architecture,
      ...(minutesSinceRecording === undefined
        ? {}
        : { time_since_recording_minutes: minutesSinceRecording.toFixed(2) }),
    });
  }

  static trackButtonClick(button: string, location?: string) {
    return Analytics.track('button_click', location === undefined ? { button } : { button, location });
  }

  static trackError(errorType: string) {
    return Analytics.track('error', { error_type: errorType });
  }

  static trackAppStarted() {
    return Analytics.track('app_started');
  }

  /** Polls every 100 ms until initialised or `timeoutMs` passed; answers whether it is. */
  static async waitForInitialization(timeoutMs = 5000): Promise<boolean> {
    const until = Date.now() + timeoutMs;
    while (!Analytics.initialized && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 100));
    }
    return Analytics.initialized;
  }

  static async trackBackendConnection(success: boolean): Promise<void> {
    if (await Analytics.waitForInitialization()) await Analytics.track('backend_connection', { success });
  }
}

/** The application version for analytics, "unknown" when the framework cannot tell. */
export async function analyticsAppVersion(): Promise<string> {
  try {
    return await getAppVersion();
  } catch {
    return 'unknown';
  }
}
