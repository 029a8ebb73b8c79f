// The General tab of the settings as a person uses it: the notifications
// switch over the back end's notification record, the data folders, the
// product tour's replay and the analytics choice. Each change is checked
// where it lands: the command the back end receives or the store file.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });

const ANALYTICS_ON = { analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true };

async function openGeneral(bridge: FakeBridgeOptions = {}) {
  const opened = await openPage(shared.session, { bridge });
  await opened.page.goto(`${shared.server.origin}/settings?tab=general`);
  await expect.poll(() => opened.page.getByRole('heading', { name: 'Appearance' }).count()).toBe(1);
  return opened;
}

const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
const events = async (page: Page, name: string) =>
  (await callsOf(page, 'track_event')).map((c) => c.args).filter((a) => a.eventName === name).map((a) => a.properties);
const notificationsSwitch = (page: Page) => page.getByRole('switch', { name: 'Notifications', exact: true });
const storeFile = (page: Page, path: string) =>
  page.evaluate(
    (p) => (window as unknown as { __FAKE_BRIDGE__: { storeFile(p: string): Record<string, unknown> | null } }).__FAKE_BRIDGE__.storeFile(p),
    path,
  );
/** Analytics comes up in the background; an event sent before it would be dropped. */
const analyticsStarted = (page: Page) =>
  expect.poll(async () => (await callsOf(page, 'start_analytics_session')).length).toBe(1);

describe('the General tab', () => {
  it('shows the panes in order', async () => {
    const { page } = await openGeneral();
    const headings = await page.getByRole('tabpanel').getByRole('heading', { level: 2 }).allTextContents();
    const order = ['Appearance', 'Notifications', 'Product tour', 'Data Storage Locations', 'What Pelko has learned', 'Usage Analytics'];
    expect(headings.filter((h) => order.includes(h))).toEqual(order);
    // The consent and redaction panes stand between the folders and the learned rules.
    const at = (h: string) => headings.indexOf(h);
    expect(at('Data Storage Locations')).toBeLessThan(at('What Pelko has learned') - 2);
  });
});

describe('the notifications switch', () => {
  const stored = (started: boolean, stopped: boolean) => ({
    ok: { consent_given: true, notification_preferences: { show_recording_started: started, show_recording_stopped: stopped, show_system_errors: true } },
  });

  it.each([
    ['both reminders on', 'on', stored(true, true)],
    ['only the started reminder on', 'off', stored(true, false)],
    ['both reminders off', 'off', stored(false, false)],
    ['an unreadable record', 'on', { error: 'Notification manager not initialized' }],
  ])('with %s shows %s, writes nothing and reports the view once', async (_case, shownAs, reply) => {
    const shown = shownAs === 'on' ? 'true' : 'false';
    const viewed = 'ok' in reply && reply.ok.notification_preferences.show_recording_started ? 'true' : 'false';
    // The tab is shown once analytics runs: an event sent before would be dropped.
    const { page } = await openPage(shared.session, { bridge: { analyticsStore: ANALYTICS_ON, replies: { get_notification_settings: reply } } });
    await page.goto(`${shared.server.origin}/settings?tab=beta`);
    await analyticsStarted(page);
    await page.getByRole('tab', { name: 'General' }).click();
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe(shown);
    await expect.poll(() => events(page, 'preferences_viewed')).toEqual([{ notifications_enabled: viewed }]);
    expect(await callsOf(page, 'set_notification_settings')).toEqual([]);
  });

  const withoutConsent = {
    ok: {
      consent_given: false,
      system_permission_granted: false,
      notification_preferences: { show_recording_started: false, show_recording_stopped: false, show_system_errors: true },
    },
  };
  const order = async (page: Page) =>
    (await recordedCalls(page))
      .map((c) => c.cmd)
      .filter((c) => ['set_notification_consent', 'request_notification_permission', 'set_notification_settings'].includes(c));

  it('flipped on gives consent, asks the desktop, then writes both reminders on with the rest of the record', async () => {
    const { page } = await openGeneral({ analyticsStore: ANALYTICS_ON, replies: { get_notification_settings: withoutConsent } });
    await analyticsStarted(page);
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe('false');
    await notificationsSwitch(page).click();
    await expect.poll(async () => (await callsOf(page, 'set_notification_settings')).map((c) => c.args.settings)).toEqual([
      {
        consent_given: true,
        system_permission_granted: true,
        notification_preferences: { show_recording_started: true, show_recording_stopped: true, show_system_errors: true },
      },
    ]);
    expect((await callsOf(page, 'set_notification_consent')).map((c) => c.args)).toEqual([{ consent: true }]);
    expect(await order(page)).toEqual(['set_notification_consent', 'request_notification_permission', 'set_notification_settings']);
    await expect.poll(() => events(page, 'notification_settings_changed')).toEqual([{ notifications_enabled: 'true' }]);
  });

  it('flipped off clears both reminders and asks nothing', async () => {
    const { page } = await openGeneral({ replies: { get_notification_settings: stored(true, true) } });
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe('true');
    await notificationsSwitch(page).click();
    await expect.poll(async () => (await callsOf(page, 'set_notification_settings')).map((c) => c.args.settings)).toEqual([
      { consent_given: true, notification_preferences: { show_recording_started: false, show_recording_stopped: false, show_system_errors: true } },
    ]);
    expect(await order(page)).toEqual(['set_notification_settings']);
  });

  it('a consent that cannot be recorded saves no reminders', async () => {
    const { page } = await openGeneral({
      replies: { get_notification_settings: withoutConsent, set_notification_consent: { error: 'Notification manager not initialized' } },
    });
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe('false');
    await notificationsSwitch(page).click();
    await expect.poll(async () => (await callsOf(page, 'set_notification_consent')).length).toBe(1);
    expect(await order(page)).toEqual(['set_notification_consent']);
  });

  it('without a readable record sends nothing when flipped', async () => {
    const { page } = await openGeneral({ replies: { get_notification_settings: { error: 'Notification manager not initialized' } } });
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe('true');
    await notificationsSwitch(page).click();
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe('false');
    expect(await callsOf(page, 'set_notification_settings')).toEqual([]);
  });

  it('a failed write keeps the new value', async () => {
    const { page } = await openGeneral({
      replies: { get_notification_settings: stored(true, true), set_notification_settings: { error: 'Could not save' } },
    });
    await expect.poll(() => notificationsSwitch(page).getAttribute('aria-checked')).toBe('true');
    await notificationsSwitch(page).click();
    await expect.poll(async () => (await callsOf(page, 'set_notification_settings')).length).toBe(1);
    expect(await notificationsSwitch(page).getAttribute('aria-checked')).toBe('false');
  });
});

describe('the data storage card', () => {
  it('shows the recordings folder and opens it', async () => {
    const { page } = await openGeneral({ analyticsStore: ANALYTICS_ON });
    await analyticsStarted(page);
    await expect.poll(() => page.getByTestId('recordings-location').textContent()).toBe('/home/user/Music/pelko-recordings');
    await page.getByRole('button', { name: 'Open Folder' }).click();
    await expect.poll(async () => (await callsOf(page, 'open_recordings_folder')).length).toBe(1);
    await expect.poll(() => events(page, 'storage_folder_opened')).toEqual([{ folder_type: 'recordings' }]);
  });

  it('keeps "Loading..." when one folder lookup fails, and the next showing asks again', async () => {
    const { page } = await openGeneral({ failures: { whisper_get_models_directory: { times: 1, error: 'no data folder' } } });
    await expect.poll(async () => (await callsOf(page, 'get_notification_settings')).length).toBe(1);
    await expect.poll(() => page.getByTestId('recordings-location').textContent()).toBe('Loading...');
    await page.getByRole('tab', { name: 'Beta' }).click();
    await page.getByRole('tab', { name: 'General' }).click();
    await expect.poll(() => page.getByTestId('recordings-location').textContent()).toBe('/home/user/Music/pelko-recordings');
    expect((await callsOf(page, 'get_notification_settings')).length).toBe(2);
    // Once loaded, another showing does not ask again.
    await page.getByRole('tab', { name: 'Beta' }).click();
    await page.getByRole('tab', { name: 'General' }).click();
    await expect.poll(() => page.getByTestId('recordings-location').textContent()).toBe('/home/user/Music/pelko-recordings');
    expect((await callsOf(page, 'get_database_directory')).length).toBe(2);
  });
});

describe('the product tour card', () => {
  it('replays the tour from its welcome and reports the click', async () => {
    const { page } = await openGeneral({ analyticsStore: ANALYTICS_ON });
    await analyticsStarted(page);
    await page.evaluate(() => localStorage.setItem('pelko.onboardingTourCompleted', '1'));
    await page.getByRole('button', { name: 'Replay product tour' }).click();
    await expect.poll(() => page.getByRole('dialog', { name: 'This is what Pelko does.' }).isVisible()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('pelko.onboardingTourCompleted'))).toBeNull();
    expect(await events(page, 'button_click')).toEqual([{ button: 'replay_product_tour', location: 'settings' }]);
  });
});

describe('the usage analytics pane', () => {
  const analyticsSwitch = (page: Page) => page.getByRole('switch', { name: 'Enable Analytics' });

  it('switched on stores the choice, starts the client and shows the installation identifier', async () => {
    const { page } = await openGeneral();
    expect(await analyticsSwitch(page).getAttribute('aria-checked')).toBe('false');
    await analyticsSwitch(page).click();
    await expect.poll(async () => (await callsOf(page, 'track_analytics_enabled')).length).toBe(1);
    expect(await storeFile(page, 'analytics.json')).toMatchObject({ analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true });
    expect((await callsOf(page, 'identify_user')).map((c) => c.args.properties)).toEqual([{ platform: 'gtk' }]);
    const id = String((await storeFile(page, 'analytics.json'))?.user_id);
    expect(id).toMatch(/^user_\d+_[a-z0-9]{1,9}$/);
    await expect.poll(() => page.getByText(id, { exact: true }).isVisible()).toBe(true);
  });

  it('switching off asks first: keeping it changes nothing, confirming disables and stores off', async () => {
    const { page } = await openGeneral({ analyticsStore: ANALYTICS_ON });
    await analyticsStarted(page);
    await expect.poll(() => analyticsSwitch(page).getAttribute('aria-checked')).toBe('true');
    const dialog = page.getByRole('dialog', { name: 'What Analytics Collects' });

    await analyticsSwitch(page).click();
    await page.getByRole('button', { name: 'Keep Analytics Enabled' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await analyticsSwitch(page).getAttribute('aria-checked')).toBe('true');
    expect((await callsOf(page, 'track_analytics_transparency_viewed')).length).toBe(1);
    expect(await callsOf(page, 'disable_analytics')).toEqual([]);

    await analyticsSwitch(page).click();
    await page.getByRole('button', { name: 'Confirm: Disable Analytics' }).click();
    await expect.poll(async () => (await storeFile(page, 'analytics.json'))?.analyticsOptedIn).toBe(false);
    expect((await callsOf(page, 'disable_analytics')).length).toBe(1);
    expect(await analyticsSwitch(page).getAttribute('aria-checked')).toBe('false');
    expect(await page.getByText('Your User ID').count()).toBe(0);
  });
});
