// The interface's own record of the participant-consent reminder
// ("recording-consent.json") and the "Recording Started" toast setting
// ("preferences.json"). The back end never reads either file.
import { Store } from '../bridge';

export const CONSENT_STORE = 'recording-consent.json';
export const PREFERENCES_STORE = 'preferences.json';

const ACKNOWLEDGED = 'recordingConsentAcknowledged';
const ALWAYS_ASK = 'recordingConsentAlwaysAsk';
const SHOW_RECORDING_NOTIFICATION = 'show_recording_notification';

export interface RecordingConsent {
  acknowledged: boolean;
  alwaysAsk: boolean;
}

// Changes are saved explicitly, so that a failed save reaches the caller.
const openConsent = () =>
  Store.load(CONSENT_STORE, { autoSave: false, defaults: { [ACKNOWLEDGED]: false, [ALWAYS_ASK]: false } });

/** The stored choices; a file that cannot be read counts as a fresh installation (both false). */
export async function loadRecordingConsent(): Promise<RecordingConsent> {
  try {
    const store = await openConsent();
    const [acknowledged, alwaysAsk] = await Promise.all([store.get<unknown>(ACKNOWLEDGED), store.get<unknown>(ALWAYS_ASK)]);
    return { acknowledged: acknowledged === true, alwaysAsk: alwaysAsk === true };
  } catch {
    return { acknowledged: false, alwaysAsk: false };
  }
}

/** Due until acknowledged, and every time while "always ask" is on; an unreadable file never skips it. */
export async function shouldShowConsentReminder(): Promise<boolean> {
  const { acknowledged, alwaysAsk } = await loadRecordingConsent();
  return alwaysAsk || !acknowledged;
}

export async function setRecordingConsentAcknowledged(acknowledged: boolean): Promise<void> {
  const store = await openConsent();
  await store.set(ACKNOWLEDGED, acknowledged);
  await store.save();
}

export async function setRecordingConsentAlwaysAsk(alwaysAsk: boolean): Promise<void> {
  const store = await openConsent();
  await store.set(ALWAYS_ASK, alwaysAsk);
  await store.save();
}

/** Whether the "Recording Started" toast is shown; a missing value means yes. Failures go to the caller. */
export async function loadShowRecordingNotification(): Promise<boolean> {
  const store = await Store.load(PREFERENCES_STORE, { autoSave: false });
  return (await store.get<unknown>(SHOW_RECORDING_NOTIFICATION)) !== false;
}

export async function setShowRecordingNotification(show: boolean): Promise<void> {
  const store = await Store.load(PREFERENCES_STORE, { autoSave: false });
  await store.set(SHOW_RECORDING_NOTIFICATION, show);
  await store.save();
}
