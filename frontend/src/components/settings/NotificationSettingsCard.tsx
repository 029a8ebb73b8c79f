// The recording reminders of the back end's notification settings, shown as
// one switch on the General tab: on when both the started and the stopped
// reminder are on. The settings load with the General tab's first showing in
// a run (the configuration context keeps them afterwards).
import { useEffect, useRef, useState } from 'react';
import { SettingSwitch } from './settingsControls';
import { useConfig } from '../../contexts/ConfigContext';
import { Analytics } from '../../services/analytics';
import {
  recordingRemindersOn,
  requestNotificationPermission,
  setNotificationConsent,
  withRecordingReminders,
  type NotificationSettings,
} from '../../services/notifications';

const track = (event: string, properties: Record<string, string>) => Analytics.track(event, properties).catch(() => {});

export interface NotificationSwitch {
  /** The switch's value; null until the load has finished. */
  value: boolean | null;
  setValue: (on: boolean) => void;
}

/**
 * Loads the preferences and follows the switch. The first value computed
 * after the load is the baseline: nothing is written until the user moves
 * the switch away from it, and without loaded settings nothing is written at
 * all (there is no record to send back).
 */
export function useNotificationSwitch(): NotificationSwitch {
  const { loadPreferences, isLoadingPreferences, notificationSettings, updateNotificationSettings } = useConfig();
  const [called, setCalled] = useState(false);
  const [value, setValueState] = useState<boolean | null>(null);
  const baseline = useRef<boolean | null>(null);
  const viewed = useRef(false);

  useEffect(() => {
    let live = true;
    loadPreferences().finally(() => live && setCalled(true));
    return () => {
      live = false;
    };
  }, [loadPreferences]);
  // A call made while another showing's load is still running returns at
  // once: the load has finished only when the context is no longer loading.
  const loadDone = called && !isLoadingPreferences;

  useEffect(() => {
    if (!viewed.current && (notificationSettings || loadDone)) {
      viewed.current = true;
      const started = Boolean(notificationSettings?.notification_preferences?.show_recording_started);
      track('preferences_viewed', { notifications_enabled: started ? 'true' : 'false' });
    }
    if (loadDone && baseline.current === null) {
      const first = notificationSettings ? recordingRemindersOn(notificationSettings) : true;
      baseline.current = first;
      setValueState(first);
    }
  }, [loadDone, notificationSettings]);

  // Switching the reminders on is the user's consent: it is recorded and the
  // desktop asked before the reminders are saved, in the record sent back too
  // (the whole record is written, so one without them would take them back).
  // Switching off clears the reminders and leaves the consent as it is.
  const save = async (settings: NotificationSettings, on: boolean) => {
    let record = withRecordingReminders(settings, on);
    if (on) {
      await setNotificationConsent(true);
      const granted = await requestNotificationPermission();
      record = { ...record, consent_given: true, system_permission_granted: Boolean(granted) };
    }
    await updateNotificationSettings(record);
  };

  const setValue = (on: boolean) => {
    setValueState(on);
    if (!notificationSettings || on === baseline.current) return;
    baseline.current = on;
    void save(notificationSettings, on)
      // The switch keeps the new value; the stored record is unchanged.
      .catch(() => {})
      .then(() => track('notification_settings_changed', { notifications_enabled: on ? 'true' : 'false' }));
  };

  return { value, setValue };
}

/** The card's heading and description name the switch. */
export function NotificationSettingsCard({ value, setValue }: { value: boolean; setValue: (on: boolean) => void }) {
  return (
    <section className="flex items-center justify-between gap-4 rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
      <div>
        <h2 id="notifications-label" className="text-lg font-medium">
          Notifications
        </h2>
        <p id="notifications-description" className="mt-1 text-sm text-muted-foreground">
          Enable or disable notifications of start and end of meeting
        </p>
      </div>
      <SettingSwitch
        id="notifications"
        checked={value}
        onCheckedChange={setValue}
        labelledBy="notifications-label"
        describedBy="notifications-description"
      />
    </section>
  );
}
