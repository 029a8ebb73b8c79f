// The back end's notification settings (notifications.json, owned by the back
// end). The interface reads and writes the whole record; it changes only the
// two recording reminders and sends every other field back as it came.
import { invoke } from '../bridge';

export interface NotificationPreferences {
  show_recording_started: boolean;
  show_recording_stopped: boolean;
  [other: string]: unknown;
}

export interface NotificationSettings {
  notification_preferences: NotificationPreferences;
  [other: string]: unknown;
}

export const getNotificationSettings = () => invoke<NotificationSettings>('get_notification_settings');

export const setNotificationSettings = (settings: NotificationSettings) =>
  invoke<void>('set_notification_settings', { settings });

export const setNotificationConsent = (consent: boolean) => invoke<void>('set_notification_consent', { consent });

/** Asks the desktop whether notifications can be shown; true when its notification service answers. */
export const requestNotificationPermission = () => invoke<boolean>('request_notification_permission');

/** The one switch the settings page shows: on only when both recording reminders are on. */
export function recordingRemindersOn(settings: NotificationSettings): boolean {
  const p = settings.notification_preferences;
  return Boolean(p?.show_recording_started) && Boolean(p?.show_recording_stopped);
}

/** The record with both recording reminders set to `on`, everything else unchanged. */
export function withRecordingReminders(settings: NotificationSettings, on: boolean): NotificationSettings {
  return {
    ...settings,
    notification_preferences: { ...settings.notification_preferences, show_recording_started: on, show_recording_stopped: on },
  };
}
