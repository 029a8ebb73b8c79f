// Recording from the home page: the consent reminder, the model check, the
// back end's ticket reaching the start command, what a failed start says, the
// automatic start and the dashboard at rest.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { commandNames, injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeMeeting } from './fake-bridge';
import { scaled } from '../time-scale';

const shared = sharedBrowser({ closePages: true });

/**
 * Opens `path` with an empty crash-recovery store: a recording an earlier test
 * left running keeps its copy in the origin's IndexedDB, which the home page
 * would offer to recover.
 */
async function gotoFresh(page: Page, path: string) {
  await page.goto(shared.server.origin + '/favicon.ico');
  await page.evaluate(
    () =>
      new Promise((done) => {
        const request = indexedDB.deleteDatabase('VarnelRecoveryDB');
        request.onsuccess = request.onerror = request.onblocked = done;
      }),
  );
  await page.goto(shared.server.origin + path);
}

// A save waits for transcription to settle and opens the saved meeting afterwards.
const SAVE = { timeout: scaled(40_000) };

const RECORDING_COMMANDS = [
  'parakeet_init',
  'parakeet_has_available_models',
  'whisper_init',
  'authorize_recording_start',
  'start_recording_with_devices_and_meeting',
];
const ACKNOWLEDGED = { 'recording-consent.json': { recordingConsentAcknowledged: true, recordingConsentAlwaysAsk: false } };

async function openHome(options: FakeBridgeOptions = {}, before?: () => void) {
  const opened = await openPage(shared.session, { bridge: options });
  if (before) await opened.page.addInitScript(before);
  await gotoFresh(opened.page, '/');
  return opened;
}

const startButton = (page: Page) => page.getByRole('button', { name: 'Start recording', exact: true });
const consentDialog = (page: Page) => page.getByRole('dialog', { name: 'Before you record' });
const toasts = (page: Page) => page.locator('[data-sonner-toast]');
const calls = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
const recordingCalls = async (page: Page) => (await commandNames(page)).filter((n) => RECORDING_COMMANDS.includes(n));

function storeFile(page: Page, path: string) {
  return page.evaluate(
    (p) => (window as unknown as { __FAKE_BRIDGE__: { storeFile(p: string): unknown } }).__FAKE_BRIDGE__.storeFile(p),
    path,
  );
}

describe('the consent reminder', () => {
  it.each([
    ['Cancel', (page: Page) => page.getByRole('button', { name: 'Cancel' }).click()],
    ['Escape', (page: Page) => page.keyboard.press('Escape')],
  ])('declined with %s sends no command and leaves the bar ready', async (_how, decline) => {
    const { page, problems } = await openHome();
    await startButton(page).click();
    await expect.poll(() => consentDialog(page).count()).toBe(1);
    await decline(page);
    await expect.poll(() => consentDialog(page).count()).toBe(0);
    await page.waitForTimeout(300); // room for a command, were one sent
    expect(await recordingCalls(page)).toEqual([]);
    expect(await startButton(page).isEnabled()).toBe(true);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('confirmed, hands the back end\'s ticket to the start command; ticked, is not shown again', async () => {
    const { page, problems } = await openHome();
    await startButton(page).click();
    await page.getByRole('checkbox', { name: "Don't show this again on this device" }).check();
    await page.getByRole('button', { name: 'I confirm participants are informed — start recording' }).click();

    await expect.poll(() => calls(page, 'start_recording_with_devices_and_meeting').then((c) => c.length)).toBe(1);
    const [authorize] = await calls(page, 'authorize_recording_start');
    const [start] = await calls(page, 'start_recording_with_devices_and_meeting');
    expect(authorize.args).toEqual({});
    expect(start.args).toEqual({
      mic_device_name: null,
      system_device_name: null,
      meeting_name: expect.stringMatching(/^Meeting \d{2}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2}$/),
      consent_ticket: 'consent-ticket-1',
    });
    const names = await commandNames(page);
    expect(names.indexOf('parakeet_has_available_models')).toBeLessThan(names.indexOf('authorize_recording_start'));
    expect(await storeFile(page, 'recording-consent.json')).toMatchObject({ recordingConsentAcknowledged: true });

    // The bar follows the back end's events; the reminder toast comes after the start.
    await expect.poll(() => page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    await expect.poll(() => toasts(page).first().textContent()).toContain('🔴 Recording Started');
    expect(await toasts(page).first().textContent()).toContain('Inform all participants this meeting is being recorded.');

    // Pause and resume come back through the events.
    await page.getByRole('button', { name: 'Pause recording' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Resume recording' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Resume recording' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Pause recording' }).count()).toBe(1);

    await page.getByRole('button', { name: 'Stop recording' }).click();
    await expect.poll(async () => (await calls(page, 'stop_recording'))[0]?.args).toEqual({
      args: { save_path: expect.stringMatching(/^\/home\/user\/\.local\/share\/pelko\/recording-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.wav$/) },
    });
    // The stop hands over to the save, which opens the saved meeting.
    await expect.poll(() => new URL(page.url()).pathname, SAVE).toBe('/meeting-details');

    // Acknowledged on this device: the next start asks the back end at once.
    await page.getByRole('link', { name: 'Home' }).click();
    await startButton(page).click();
    await expect.poll(() => calls(page, 'start_recording_with_devices_and_meeting').then((c) => c.length)).toBe(2);
    expect((await calls(page, 'start_recording_with_devices_and_meeting'))[1].args.consent_ticket).toBe('consent-ticket-2');
    expect(await consentDialog(page).count()).toBe(0);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('is shown every time while "always ask" is on, acknowledged or not', async () => {
    const { page } = await openHome({
      storeFiles: { 'recording-consent.json': { recordingConsentAcknowledged: true, recordingConsentAlwaysAsk: true } },
    });
    await startButton(page).click();
    await expect.poll(() => consentDialog(page).count()).toBe(1);
    await page.close();
  });

  it('ticking "Don\'t show this again" on the toast stores it; no toast at the next start', async () => {
    const { page } = await openHome({ storeFiles: ACKNOWLEDGED });
    await startButton(page).click();
    const toast = toasts(page).filter({ hasText: 'Recording Started' });
    await expect.poll(() => toast.count()).toBe(1);
    await toast.getByRole('checkbox', { name: "Don't show this again" }).check();
    await toast.getByRole('button', { name: "I've Notified Participants" }).click();
    await expect.poll(() => toast.count()).toBe(0);
    expect(await storeFile(page, 'preferences.json')).toEqual({ show_recording_notification: false });

    await page.getByRole('button', { name: 'Stop recording' }).click();
    await expect.poll(() => new URL(page.url()).pathname, SAVE).toBe('/meeting-details');
    await page.getByRole('link', { name: 'Home' }).click();
    await startButton(page).click();
    await expect.poll(() => page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    await page.waitForTimeout(300);
    expect(await toast.count()).toBe(0);
    await page.close();
  });
});

describe('the model check', () => {
  it('asks the configured engine: Whisper without a model refuses the start even with a Parakeet model', async () => {
    const { page } = await openHome({
      storeFiles: ACKNOWLEDGED,
      replies: { api_get_transcript_config: { ok: { provider: 'localWhisper', model: 'base', apiKey: null } } },
      speechModels: { parakeet: 'ready', localWhisper: 'missing' },
    });
    await startButton(page).click();
    await expect.poll(() => toasts(page).first().textContent()).toContain('Transcription model not ready');
    const dialog = page.getByRole('dialog', { name: 'Speech Recognition Setup Required' });
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.getByRole('button', { name: 'Cancel' }).count()).toBe(1);
    expect(await commandNames(page)).toEqual(expect.arrayContaining(['whisper_init', 'whisper_has_available_models']));
    expect(await commandNames(page)).not.toContain('parakeet_has_available_models');
    expect(await commandNames(page)).not.toContain('authorize_recording_start');
    await page.close();
  });

  it('waits for a model still downloading', async () => {
    const { page } = await openHome({ storeFiles: ACKNOWLEDGED, speechModels: { parakeet: 'downloading' } });
    await startButton(page).click();
    await expect.poll(() => toasts(page).first().textContent()).toContain('Model download in progress');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await commandNames(page)).not.toContain('authorize_recording_start');
    await page.close();
  });
});

describe('a failed start', () => {
  const cases: [string, FakeBridgeOptions['replies'], string, string][] = [
    [
      'a declined native confirmation',
      { authorize_recording_start: { error: 'RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.' } },
      'Recording Failed',
      'Unable to start recording. Please check your audio device settings and try again.',
    ],
    [
      'a missing microphone',
      { start_recording_with_devices_and_meeting: { error: 'Failed to start recording: microphone "USB" not found' } },
      'Microphone Not Available',
      '• No other app is using the microphone',
    ],
    [
      'no system audio',
      { start_recording_with_devices_and_meeting: { error: 'Failed to open system audio capture' } },
      'System Audio Not Available',
      '• System audio is properly configured',
    ],
    [
      'a refused permission',
      { start_recording_with_devices_and_meeting: { error: 'Audio permission denied' } },
      'Permission Required',
      '• Restart the app after granting permissions',
    ],
  ];
  it.each(cases)('by %s says what to check, until closed', async (_name, replies, title, line) => {
    const { page, problems } = await openHome({ storeFiles: ACKNOWLEDGED, replies });
    await startButton(page).click();
    const notice = page.getByRole('alert').filter({ hasText: title });
    await expect.poll(() => notice.count()).toBe(1);
    expect(await notice.textContent()).toContain(line);
    // The status is "error": the live panel stays in place of the dashboard.
    expect(await page.getByRole('heading', { name: 'Welcome back' }).count()).toBe(0);
    expect(await startButton(page).isEnabled()).toBe(true);
    await notice.getByRole('button', { name: 'Close alert' }).click();
    await expect.poll(() => notice.count()).toBe(0);
    expect(problems.list).toEqual([]);
    await page.close();
  });
});

describe('the automatic start', () => {
  const setKey = () => sessionStorage.setItem('autoStartRecording', 'true');

  it('runs once from the shared.session key, which is gone afterwards', async () => {
    const { page } = await openHome({ storeFiles: ACKNOWLEDGED }, setKey);
    await expect.poll(() => page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    expect(await page.evaluate(() => sessionStorage.getItem('autoStartRecording'))).toBeNull();
    // The sidebar's event while this page records starts nothing more.
    await page.evaluate(() => window.dispatchEvent(new Event('start-recording-from-sidebar')));
    await page.waitForTimeout(300);
    expect(await calls(page, 'authorize_recording_start')).toHaveLength(1);
    expect(await calls(page, 'start_recording_with_devices_and_meeting')).toHaveLength(1);
    await page.close();
  });

  it('runs once even when the start fails, and says so without the notice', async () => {
    const { page } = await openHome(
      { storeFiles: ACKNOWLEDGED, replies: { start_recording_with_devices_and_meeting: { error: 'Recording already in progress' } } },
      setKey,
    );
    // The toast says why, in the back end's words.
    await expect.poll(() => toasts(page).first().innerText()).toBe('Failed to start recording\nRecording already in progress');
    expect(await page.evaluate(() => sessionStorage.getItem('autoStartRecording'))).toBeNull();
    expect(await calls(page, 'start_recording_with_devices_and_meeting')).toHaveLength(1);
    expect(await page.getByRole('alert').filter({ hasText: 'Recording Failed' }).count()).toBe(0);
    await page.close();
  });

  it.each([
    ['the home page', '/'],
    ['another page', '/settings'],
  ])('starts once from the sidebar\'s record button on %s', async (_name, path) => {
    const { page } = await openPage(shared.session, { bridge: { storeFiles: ACKNOWLEDGED } });
    await gotoFresh(page, path);
    await page.getByRole('button', { name: 'Start Recording', exact: true }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    expect(new URL(page.url()).pathname).toBe('/');
    // Recording: the sidebar's button is disabled and the shared.session key is gone.
    expect(await page.getByRole('button', { name: 'Recording in progress...' }).isDisabled()).toBe(true);
    expect(await page.evaluate(() => sessionStorage.getItem('autoStartRecording'))).toBeNull();
    expect(await calls(page, 'start_recording_with_devices_and_meeting')).toHaveLength(1);
    await page.close();
  });
});

describe('the home page', () => {
  const meetings: FakeMeeting[] = Array.from({ length: 12 }, (_, i) => ({
    id: `m-${i}`,
    title: i === 0 ? 'Meeting 2026-03-14_09-05-00' : i === 1 ? 'Meeting 14_03_26_09_05_00' : `Meeting number ${i}`,
  }));

  it('shows nine recent meetings with the count, dated from their title, and opens one', async () => {
    const { page, problems } = await openHome({
      meetings,
      openActionItems: [
        { id: 'a1', meeting_id: 'm-3', meeting_title: 'Meeting number 3', text: 'Send the plan', assignee: null, due: 'Friday', status: 'approved', source_chunk_id: 's1' },
      ],
    });
    const cards = page.getByTestId('recent-meeting');
    await expect.poll(() => cards.count()).toBe(9);
    expect(await page.getByLabel('12 meetings').textContent()).toBe('12');
    expect(await cards.nth(0).textContent()).toMatch(/^Meeting 2026-03-14_09-05-00Sat\b.*\b14\b.* · 0?9:05\b/);
    expect(await cards.nth(1).textContent()).toBe('Meeting 14_03_26_09_05_00Meeting report');
    const item = page.getByRole('button', { name: /Send the plan/ });
    await expect.poll(() => item.count()).toBe(1);
    expect(await item.textContent()).toContain('Meeting number 3 · due Friday');
    await cards.nth(2).click();
    await expect.poll(() => new URL(page.url()).search).toBe('?id=m-2');
    expect(problems.list).toEqual([]);
    await page.close();
  });

  // Every line of text on the dashboard, where it is seen: its box cut to the scrolling area that
  // shows it, and the control bar's box, at the top of the page and scrolled to its end.
  async function linesUnderTheControls(page: Page) {
    return page.evaluate(() => {
      const bar = document.querySelector('[role="group"][aria-label="Recording controls"]')!.getBoundingClientRect();
      const scroller = document.querySelector('h1')!.closest('.overflow-y-auto')!;
      const view = scroller.getBoundingClientRect();
      const covered: string[] = [];
      const walker = document.createTreeWalker(scroller, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent!.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          const top = Math.max(r.top, view.top);
          const bottom = Math.min(r.bottom, view.bottom);
          if (bottom <= top) continue;
          if (r.left < bar.right && r.right > bar.left && top < bar.bottom && bottom > bar.top) covered.push(node.textContent!.trim());
        }
      }
      return covered;
    });
  }

  for (const colorScheme of ['light', 'dark'] as const) {
    it(`leaves no text under the floating control bar (${colorScheme})`, async () => {
      const opened = await openPage(shared.session, {
        colorScheme,
        bridge: {
          meetings: meetings.slice(0, 3),
          openActionItems: ['Send the plan', 'Book the room', 'Call the venue', 'Draft the budget'].map((text, i) => ({
            id: `a${i}`, meeting_id: 'm-2', meeting_title: 'Meeting number 2', text, assignee: null, due: 'Friday', status: 'approved', source_chunk_id: 's1',
          })),
        },
      });
      const page = opened.page;
      await gotoFresh(page, '/');
      await startButton(page).waitFor();
      const library = page.getByRole('heading', { name: 'Your meeting library' });
      await library.waitFor();
      await expect.poll(() => page.getByRole('button', { name: /Draft the budget/ }).count()).toBe(1);
      // The dashboard is taller than the window: its end starts below the bar.
      expect(await page.evaluate(() => document.querySelector('h1')!.closest('.overflow-y-auto')!.scrollHeight > innerHeight)).toBe(true);
      expect(await linesUnderTheControls(page)).toEqual([]);
      await page.screenshot({ path: `/tmp/pelko-home-controls-top-${colorScheme}.png` });
      await page.evaluate(() => {
        const scroller = document.querySelector('h1')!.closest('.overflow-y-auto')!;
        scroller.scrollTop = scroller.scrollHeight;
      });
      expect(await linesUnderTheControls(page)).toEqual([]);
      // Scrolled to its end, the library card is seen whole.
      const card = await page.getByTestId('database-card').boundingBox();
      const bar = await page.getByRole('group', { name: 'Recording controls' }).boundingBox();
      expect(card!.y + card!.height).toBeLessThanOrEqual(bar!.y);
      await page.screenshot({ path: `/tmp/pelko-home-controls-end-${colorScheme}.png` });
      expect(opened.problems.list).toEqual([]);
      await page.close();
    });
  }

  it('without a microphone hides the control bar and says why', async () => {
    const { page } = await openHome({ audioDevices: [{ name: 'Speakers', device_type: 'Output' }] });
    await expect.poll(() => page.getByRole('heading', { name: 'Microphone Permission Required' }).count()).toBe(1);
    expect(await startButton(page).count()).toBe(0);
    await page.close();
  });

  it('opens the setup dialog for an actionable transcription error and only toasts another', async () => {
    const { page } = await openHome();
    await startButton(page).waitFor();
    await injectEvent(page, 'transcription-error', { error: 'x', userMessage: 'Transcription failed for a moment', actionable: false });
    await expect.poll(() => toasts(page).first().textContent()).toContain('Transcription failed for a moment');
    expect(await page.getByRole('dialog').count()).toBe(0);
    await injectEvent(page, 'transcription-error', { error: 'x', userMessage: 'No model', actionable: true });
    await expect.poll(() => page.getByRole('dialog', { name: 'Speech Recognition Setup Required' }).count()).toBe(1);
    await page.close();
  });
});
