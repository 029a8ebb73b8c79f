// The live transcript, the save of a stopped recording with its completion
// token, the start-up reconciliation and the recovery of interrupted
// meetings, in the built pages with the fake bridge.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { injectEvent, openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions, FakeCompletion } from './fake-bridge';
import { update as transcriptUpdate } from '../unit/fakeBackend';
import { scaled } from '../time-scale';

const shared = sharedBrowser();

const url = (path: string) => shared.server.origin + path;
// A save waits for transcription to settle (about 4.5 s) and shows the saved meeting 2 s later.
const SAVE = { timeout: scaled(40_000) };

interface FakeBridgeHandle {
  trayStop(): void;
  completions(): FakeCompletion[];
  savedMeetings(): { id: string; title: string; folder?: string | null; segments: unknown[] }[];
}
const trayStop = (page: Page) =>
  page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__.trayStop());
const completions = (page: Page) =>
  page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__.completions());
const savedMeetings = (page: Page) =>
  page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__.savedMeetings());

const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd);
const toast = (page: Page, title: string) => page.locator('[data-sonner-toast]').filter({ hasText: title });
const where = (page: Page) => {
  const u = new URL(page.url());
  return u.pathname + u.search;
};

/** An update of sequence `n` of the running recording. */
const update = (n: number, text = `Segment number ${n}`) => transcriptUpdate(n, text, 4242);

/** Every number below `n` once, far from its place. */
const shuffled = (n: number) => Array.from({ length: n }, (_, i) => (i * 17) % n);

async function openRecording(options: FakeBridgeOptions = {}, path = '/') {
  const opened = await openPage(shared.session, { bridge: { recordingName: 'Design review', ...options } });
  await opened.page.goto(url(path));
  await expect.poll(() => opened.page.locator('main').count()).toBe(1);
  return opened;
}

async function startRecording(page: Page, segments: number[]) {
  await injectEvent(page, 'recording-started', { message: 'Recording started' }, { recording: true });
  await page.evaluate((updates) => {
    const bridge = (window as unknown as { __FAKE_BRIDGE__: { emit(e: string, p: unknown): void } }).__FAKE_BRIDGE__;
    for (const u of updates) bridge.emit('transcript-update', u);
  }, segments.map((n) => update(n)));
}

describe('a stop from the tray', () => {
  it('saves the recording once, in order, with its token and folder, although the home page hears the stop too', async () => {
    const { page, problems } = await openRecording();
    await startRecording(page, shuffled(50));
    // A revised text for a segment already shown, and an update of another recording.
    await injectEvent(page, 'transcript-update', update(7, 'Segment number 7, revised'));
    await injectEvent(page, 'transcript-update', { ...update(80, 'Not this recording'), recording_id: 1 });
    const rows = page.getByTestId('transcript-segment');
    await expect.poll(() => rows.count()).toBeGreaterThan(3);
    // The rows in view are consecutive segments, in order.
    const shown = (await rows.allTextContents()).map((t) => Number(/Segment number (\d+)/.exec(t)?.[1]));
    expect(shown).toEqual(shown.map((_, i) => shown[0] + i));
    await trayStop(page);

    await expect.poll(() => where(page), SAVE).toBe('/meeting-details?id=meeting-saved-1&source=recording');
    const saves = await callsOf(page, 'api_save_transcript');
    expect(saves).toHaveLength(1);
    expect(saves[0].args).toMatchObject({
      meetingTitle: 'Design review',
      folderPath: '/home/user/Music/pelko-recordings/Meeting 1',
      completionToken: 'completion-token-1',
    });
    const sent = saves[0].args.transcripts as { text: string }[];
    expect(sent.map((s) => s.text)).toEqual(
      Array.from({ length: 50 }, (_, i) => (i === 7 ? 'Segment number 7, revised' : `Segment number ${i}`)),
    );
    await expect.poll(() => completions(page)).toEqual([]);
    expect(await callsOf(page, 'api_acknowledge_recording_post_processing')).toHaveLength(1);
    await expect.poll(() => toast(page, 'Recording saved successfully!').count()).toBe(1);
    expect(await toast(page, 'Recording saved successfully!').textContent()).toContain('50 transcript segments saved.');
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('saves nothing when the back end holds another token than the stop reported', async () => {
    const held: FakeCompletion = { token: 'completion-token-held', folder: null, persisted: false, meetingId: null };
    const { page } = await openRecording({ completions: [held] }, '/settings');
    await expect.poll(() => toast(page, 'Previous recording needs recovery').count()).toBe(1);
    await injectEvent(page, 'recording-stopped', {
      message: '',
      folder_path: '/elsewhere',
      meeting_name: null,
      completion_token: 'completion-token-other',
    });
    await injectEvent(page, 'recording-stop-complete', true);
    await expect.poll(() => toast(page, 'Recording save needs attention').count(), SAVE).toBe(1);
    expect(await toast(page, 'Recording save needs attention').textContent()).toContain(
      'Native recording completion state did not match the queued save.',
    );
    expect(await callsOf(page, 'api_save_transcript')).toEqual([]);
    expect(await completions(page)).toHaveLength(1);
    await page.close();
  });

  it('retries a save whose acknowledgement failed, and the back end answers with the same meeting', async () => {
    const { page } = await openRecording(
      { failures: { api_acknowledge_recording_post_processing: { times: 3, error: 'Registry is busy' } } },
      '/settings',
    );
    await startRecording(page, [0, 1]);
    await trayStop(page);
    const attention = toast(page, 'Recording save needs attention');
    await expect.poll(() => attention.count(), SAVE).toBe(1);
    expect(await attention.textContent()).toContain('Registry is busy');
    expect(await completions(page)).toEqual([
      expect.objectContaining({ token: 'completion-token-1', persisted: true, meetingId: 'meeting-saved-1' }),
    ]);

    await attention.getByRole('button', { name: 'Retry save' }).click();
    await expect.poll(() => completions(page), SAVE).toEqual([]);
    const saves = await callsOf(page, 'api_save_transcript');
    expect(saves.map((s) => s.args.completionToken)).toEqual(['completion-token-1', 'completion-token-1']);
    expect((await savedMeetings(page)).map((m) => m.id)).toEqual(['meeting-saved-1']);
    await page.close();
  });
});

describe('a stop that lost some of its audio', () => {
  const LOST =
    "Recording stopped, but its audio could not be saved (FFmpeg failed): it is kept in the recording's folder and saved at the next start";
  const ACKNOWLEDGED = { 'recording-consent.json': { recordingConsentAcknowledged: true, recordingConsentAlwaysAsk: false } };

  it('saves the meeting with what was kept, says what was lost, and the next recording starts', async () => {
    const { page, problems } = await openRecording({ stopAudioProblem: LOST, storeFiles: ACKNOWLEDGED });
    await page.getByRole('button', { name: 'Start recording', exact: true }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    await page.evaluate((updates) => {
      const bridge = (window as unknown as { __FAKE_BRIDGE__: { emit(e: string, p: unknown): void } }).__FAKE_BRIDGE__;
      for (const u of updates) bridge.emit('transcript-update', u);
    }, [0, 1, 2].map((n) => update(n)));
    await expect.poll(() => page.getByTestId('transcript-segment').count()).toBe(3);
    await page.getByRole('button', { name: 'Stop recording' }).click();

    await expect.poll(() => where(page), SAVE).toBe('/meeting-details?id=meeting-saved-1&source=recording');
    const [saved] = await savedMeetings(page);
    expect(saved).toMatchObject({ title: 'Design review', folder: '/home/user/Music/pelko-recordings/Meeting 1' });
    expect(saved.segments).toHaveLength(3);
    await expect.poll(() => completions(page)).toEqual([]);
    const warning = toast(page, 'Meeting saved, but not all of its audio');
    await expect.poll(() => warning.count()).toBe(1);
    expect(await warning.textContent()).toContain(`${LOST}. 3 transcript segments saved.`);
    expect(await toast(page, 'Recording saved successfully!').count()).toBe(0);

    // It stays until the person closes it.
    await warning.getByRole('button', { name: 'Close toast' }).click();
    await expect.poll(() => warning.count()).toBe(0);
    await page.getByRole('link', { name: 'Home' }).click();
    await page.getByRole('button', { name: 'Start recording', exact: true }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    expect(problems.list).toEqual([]);
    // The running recording's crash-recovery copy is not left for the next test to find.
    await page.goto(url('/favicon.ico'));
    await page.evaluate(
      () =>
        new Promise((done) => {
          const request = indexedDB.deleteDatabase('VarnelRecoveryDB');
          request.onsuccess = request.onerror = request.onblocked = done;
        }),
    );
    await page.close();
  });
});

describe('a stop from the tray that lost some of its audio', () => {
  it('saves the meeting and says what was lost, as a stop from the page does', async () => {
    const lost = 'Recording stopped, but 12.5 s of its audio were lost: the disk is full';
    const { page, problems } = await openRecording({ stopAudioProblem: lost });
    await startRecording(page, [0, 1]);
    await trayStop(page);
    await expect.poll(() => where(page), SAVE).toBe('/meeting-details?id=meeting-saved-1&source=recording');
    await expect.poll(() => completions(page)).toEqual([]);
    const warning = toast(page, 'Meeting saved, but not all of its audio');
    await expect.poll(() => warning.count()).toBe(1);
    expect(await warning.textContent()).toContain(`${lost}. 2 transcript segments saved.`);
    expect(problems.list).toEqual([]);
    await page.close();
  });
});

describe('at start-up', () => {
  it('acknowledges a save that went through before the reload, without saving again', async () => {
    const saved: FakeCompletion = { token: 'completion-token-old', folder: '/r/m', persisted: true, meetingId: 'meeting-7' };
    const { page, problems } = await openRecording({ completions: [saved] }, '/settings');
    await expect.poll(() => toast(page, 'Interrupted save was already complete').count()).toBe(1);
    await expect.poll(() => completions(page)).toEqual([]);
    expect(await callsOf(page, 'api_save_transcript')).toEqual([]);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('keeps recording locked when the user declines to unlock a save that never happened', async () => {
    const unsaved: FakeCompletion = { token: 'completion-token-old', folder: '/r/m', persisted: false, meetingId: null };
    const { page } = await openRecording({ completions: [unsaved], unlockAnswer: false }, '/settings');
    const notice = toast(page, 'Previous recording needs recovery');
    await expect.poll(() => notice.count()).toBe(1);
    await notice.getByRole('button', { name: 'Review & unlock' }).click();
    await expect.poll(() => toast(page, 'Recording remains locked').count()).toBe(1);
    expect(await toast(page, 'Recording remains locked').textContent()).toContain('Unlocking was declined');
    expect(await completions(page)).toHaveLength(1);
    await page.close();
  });
});

describe('interrupted meetings', () => {
  const crashed = {
    folderPath: '/home/user/Music/pelko-recordings/Crashed standup',
    meetingName: 'Crashed standup',
    createdAt: '2026-12-17T08:00:00Z',
    hasAudio: true,
    transcripts: {
      segments: Array.from({ length: 12 }, (_, n) => ({
        id: `seg_${n}`,
        text: `Standup line ${n}`,
        display_time: '08:00:00',
        audio_start_time: n * 5,
        audio_end_time: n * 5 + 4,
        duration: 4,
        confidence: 0.9,
        sequence_id: n,
      })),
    },
  };

  it('offers a recording the back end found interrupted and saves it once with its folder and audio', async () => {
    const { page, problems } = await openRecording({ interruptedRecordings: [crashed] });
    const dialog = page.getByRole('dialog', { name: 'Recover Interrupted Meetings' });
    await expect.poll(() => dialog.count()).toBe(1);
    expect(await dialog.textContent()).toContain('We found 1 meeting that was interrupted.');
    const preview = dialog.getByTestId('recovery-preview');
    await expect.poll(() => preview.textContent()).toContain('[00:05] Standup line 1');
    expect(await preview.textContent()).toContain('... and 2 more transcripts');
    expect(await dialog.getByText('Audio available').count()).toBeGreaterThan(0);

    await dialog.getByRole('button', { name: 'Recover' }).click();
    await expect.poll(() => where(page), SAVE).toBe('/meeting-details?id=meeting-saved-1');
    expect((await callsOf(page, 'api_recover_interrupted_recording')).map((c) => c.args)).toEqual([
      { folderPath: crashed.folderPath },
    ]);
    const saves = await callsOf(page, 'api_save_transcript');
    expect(saves).toHaveLength(1);
    expect(saves[0].args).toMatchObject({ meetingTitle: 'Crashed standup', completionToken: 'completion-token-1' });
    expect((await savedMeetings(page))[0]).toMatchObject({ folder: crashed.folderPath });
    expect(await completions(page)).toEqual([]);
    expect(await toast(page, 'Meeting recovered successfully!').textContent()).toContain('Transcripts and audio recovered');
    expect(problems.list).toEqual([]);
    expect(await dialog.count()).toBe(0);
    await page.close();
  });

  it('deletes a recording only the back end knows once the person confirms, and saves nothing', async () => {
    const { page, problems } = await openRecording({ interruptedRecordings: [crashed] });
    const asked: string[] = [];
    page.on('dialog', (d) => {
      asked.push(d.message());
      void d.accept();
    });
    const dialog = page.getByRole('dialog', { name: 'Recover Interrupted Meetings' });
    await expect.poll(() => dialog.count()).toBe(1);
    const remove = dialog.getByRole('button', { name: 'Delete' });
    await expect.poll(() => remove.isEnabled()).toBe(true);
    await remove.click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(asked).toEqual(['Are you sure you want to delete this meeting? This cannot be undone.']);
    expect((await callsOf(page, 'api_delete_interrupted_recording')).map((c) => c.args)).toEqual([
      { folderPath: crashed.folderPath },
    ]);
    expect(await callsOf(page, 'api_recover_interrupted_recording')).toEqual([]);
    expect(await callsOf(page, 'api_save_transcript')).toEqual([]);
    expect(problems.list).toEqual([]);
    await page.close();
  });
});

describe('the problems of a running recording', () => {
  it('shows capture coming back apart from the problems, and every cause as a sentence', async () => {
    for (const colorScheme of ['light', 'dark'] as const) {
      const opened = await openPage(shared.session, { colorScheme, bridge: { recordingName: 'Design review' } });
      const page = opened.page;
      await page.goto(url('/'));
      await expect.poll(() => page.locator('main').count()).toBe(1);
      await startRecording(page, [0]);
      for (const message of [
        'Audio device was disconnected',
        'the sound server is not running',
        'Capture is back: the sound server is running again, and the 2 s without it are silence in the recording',
      ])
        await injectEvent(page, 'recording-error', message);
      const problems = page.getByRole('alert').filter({ hasText: 'Problem with the recording' });
      const back = page.getByRole('status').filter({ hasText: 'Capture is back' });
      await expect.poll(() => back.count()).toBe(1);
      expect(await problems.getByRole('listitem').allTextContents()).toEqual([
        'Audio device was disconnected',
        'The sound server is not running',
      ]);
      expect(await back.locator('p').allTextContents()).toEqual([
        'Capture is back',
        'The sound server is running again, and the 2 s without it are silence in the recording',
      ]);
      await page.screenshot({ path: `/tmp/pelko-capture-back-${colorScheme}.png` });
      // Closing the good news leaves the problems.
      await back.getByRole('button', { name: 'Dismiss capture notice' }).click();
      await expect.poll(() => back.count()).toBe(0);
      expect(await problems.count()).toBe(1);
      expect(opened.problems.list).toEqual([]);
      await page.close();
    }
  });
});
