// The live transcript and the save of a stopped recording, mounted as the
// shell mounts them, against an in-process back end (completion tokens with
// the registry's rules) and the recovery store on fake-indexeddb.
import { act, useEffect } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { toast } from '../../src/components/ui/toast';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deleteDB } from 'idb';
import { RecordingStateProvider, useRecordingState } from '../../src/contexts/RecordingStateContext';
import { SidebarProvider } from '../../src/contexts/SidebarContext';
import { TranscriptProvider, useTranscripts, type TranscriptContextValue } from '../../src/contexts/TranscriptContext';
import { RecordingStopBridge } from '../../src/components/recording/RecordingStopBridge';
import { COMPLETION_MISMATCH, useRecordingStop } from '../../src/components/recording/useRecordingStop';
import { completionQueue, RecordingCompletionQueue } from '../../src/services/recordingCompletionQueue';
import { RecoveryStore, RECOVERY_DB_NAME } from '../../src/services/recoveryStore';
import { mergeEntries, copyLine, entryFromUpdate } from '../../src/services/liveTranscript';
import { withRetry } from '../../src/services/meetingSave';
import { installFakeBackend, update, type FakeBackend } from './fakeBackend';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
let backend: FakeBackend;
let transcripts: TranscriptContextValue;
let location = '';
let status = '';
let homeStop: ((ok: boolean) => Promise<void>) | undefined;

function Probe() {
  transcripts = useTranscripts();
  status = useRecordingState().status;
  const where = useLocation();
  useEffect(() => {
    location = where.pathname + where.search;
  });
  return null;
}

/** What the home page does with the procedure: its own instance, called after its stop button. */
function HomeInstance() {
  const { handleRecordingStop } = useRecordingStop(
    () => {},
    () => {},
  );
  homeStop = handleRecordingStop;
  return null;
}

async function mount({ home = false } = {}) {
  await act(async () =>
    root.render(
      <MemoryRouter initialEntries={['/']}>
        <RecordingStateProvider>
          <TranscriptProvider>
            <SidebarProvider>
              <RecordingStopBridge>
                <Probe />
                {home && <HomeInstance />}
              </RecordingStopBridge>
            </SidebarProvider>
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    ),
  );
  await settle();
}

/** Lets promise chains and IndexedDB requests (real macrotasks) run, and fake time pass. */
async function settle(ms = 0) {
  for (let i = 0; i < 30; i++) {
    await act(async () => {
      await new Promise((r) => setImmediate(r));
    });
  }
  if (ms > 0) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await settle();
  }
}

/** Lets the store's writes run until `done` holds. */
async function until(done: () => Promise<boolean>) {
  for (let i = 0; i < 200 && !(await done()); i++) await settle();
}

/** Runs fake time forward in steps, letting the store's real tasks run between them. */
async function pass(ms: number, step = 250) {
  for (let t = 0; t < ms; t += step) await settle(step);
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  await deleteDB(RECOVERY_DB_NAME);
  sessionStorage.clear();
  completionQueue.resetRecoveryReconciliation();
  backend = installFakeBackend();
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  homeStop = undefined;
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  await RecoveryStore.close();
  delete window.__PELKO__;
  vi.useRealTimers();
});

const shuffled = (n: number) => {
  // A fixed permutation: every number once, far from its place.
  const order = Array.from({ length: n }, (_, i) => (i * 17) % n);
  expect(new Set(order).size).toBe(n);
  return order;
};

describe('the live transcript', () => {
  it('lands an out-of-order burst of 50 updates in order, revises a segment in place and ignores another recording', async () => {
    await mount();
    backend.state.recording = true;
    backend.emit('recording-started', { message: 'Recording started' });
    await settle();
    const copyId = transcripts.currentMeetingId;
    expect(copyId).toMatch(/^meeting-\d+$/);
    expect(sessionStorage.getItem('indexeddb_current_meeting_id')).toBe(copyId);

    for (const n of shuffled(50)) backend.emit('transcript-update', update(n));
    // An update of a recording that is not this one's.
    backend.emit('transcript-update', update(60, 'stale text of another recording', 99));
    await settle(10);
    expect(transcripts.transcripts.map((e) => e.sequence_id)).toEqual(Array.from({ length: 50 }, (_, i) => i));
    const idOfTen = transcripts.transcripts[10].id;

    backend.emit('transcript-update', update(10, 'segment ten, corrected'));
    await settle(10);
    expect(transcripts.transcripts).toHaveLength(50);
    expect(transcripts.transcripts[10]).toMatchObject({ id: idOfTen, text: 'segment ten, corrected' });

    // The recovery copy holds the same: 50 records, the revision, nothing of the other recording.
    await until(async () => (await RecoveryStore.getTranscripts(copyId!))[10]?.text === 'segment ten, corrected');
    const copied = await RecoveryStore.getTranscripts(copyId!);
    expect(copied.map((r) => r.sequenceId)).toEqual(Array.from({ length: 50 }, (_, i) => i));
    expect(copied[10].text).toBe('segment ten, corrected');
    expect((await RecoveryStore.getMeetingMetadata(copyId!))?.transcriptCount).toBe(50);
  });

  it('comes back after a reload during a recording from the back end history, keeping what was heard meanwhile', async () => {
    backend.state.recording = true;
    backend.state.meetingName = 'Design review';
    backend.state.history = [0, 1].map((n) => ({
      id: `seg_${n}`,
      text: `history ${n}`,
      audio_start_time: n * 2,
      audio_end_time: n * 2 + 1,
      duration: 1,
      display_time: '09:05:00',
      confidence: 0.9,
      sequence_id: n,
    }));
    await mount();
    await settle(10);
    expect(transcripts.transcripts.map((e) => [e.id, e.text])).toEqual([
      ['seg_0', 'history 0'],
      ['seg_1', 'history 1'],
    ]);
    expect(transcripts.meetingTitle).toBe('Design review');
  });

  it.each([
    [125.7, 'we agreed', '[02:05] we agreed'],
    [4530, 'long meeting', '[75:30] long meeting'],
    [undefined, 'no time', '[--:--] no time'],
  ])('copies a segment at %s s as one line', (start, text, line) => {
    expect(copyLine({ audio_start_time: start, text })).toBe(line);
  });

  it('keeps the list unchanged when a flush brings nothing usable', () => {
    const list = [entryFromUpdate(update(1), 'a')];
    expect(mergeEntries(list, [])).toBe(list);
  });
});

describe('saving a stopped recording', () => {
  async function record(segments = 3) {
    backend.state.recording = true;
    backend.emit('recording-started', { message: 'Recording started' });
    await settle();
    for (let n = 0; n < segments; n++) backend.emit('transcript-update', update(n));
    await settle(10);
  }

  it('saves a stop from the tray once, although the home page hears it too', async () => {
    await mount({ home: true });
    await record();
    const copyId = transcripts.currentMeetingId!;
    const token = backend.stop();
    backend.emit('recording-stop-complete', true);
    void homeStop!(true);
    await pass(8000);

    const saves = backend.callsOf('api_save_transcript');
    expect(saves).toHaveLength(1);
    expect(saves[0].args).toMatchObject({
      meetingTitle: 'Meeting 14_03_26_09_05_00',
      folderPath: '/music/pelko-recordings/m1',
      completionToken: token,
    });
    expect((saves[0].args.transcripts as unknown[]).length).toBe(3);
    expect(backend.callsOf('api_acknowledge_recording_post_processing')).toHaveLength(1);
    expect(backend.state.completions).toEqual([]);
    expect(backend.state.meetings.map((m) => m.folder)).toEqual(['/music/pelko-recordings/m1']);
    expect(location).toBe('/meeting-details?id=meeting-db-1&source=recording');
    expect(status).toBe('idle');
    expect(transcripts.transcripts).toEqual([]);
    // The recovery copy is gone with the save.
    expect(await RecoveryStore.getMeetingMetadata(copyId)).toBeNull();
    expect(sessionStorage.getItem('indexeddb_current_meeting_id')).toBeNull();
    expect(completionQueue.hasToken(token)).toBe(false);
  });

  it('saves nothing when the back end holds another token than the one queued', async () => {
    const errors = vi.spyOn(toast, 'error');
    await mount({ home: true });
    await record();
    // The event names one token, the back end holds another.
    backend.state.completions.push({ token: 'token-held', folder: null, persisted: false, meetingId: null });
    backend.emit('recording-stopped', { message: '', folder_path: null, meeting_name: null, completion_token: 'token-queued' });
    void homeStop!(true);
    await pass(1000);

    expect(backend.callsOf('api_save_transcript')).toEqual([]);
    expect(status).toBe('error');
    expect(errors).toHaveBeenCalledWith(
      'Recording save needs attention',
      expect.objectContaining({ description: COMPLETION_MISMATCH }),
    );
    // Released for a retry.
    expect(completionQueue.hasPending()).toBe(true);
    completionQueue.complete('token-queued');
  });

  it('retries a save whose acknowledgement failed without saving the meeting twice', async () => {
    const errors = vi.spyOn(toast, 'error');
    await mount({ home: true });
    await record();
    const token = backend.stop();
    backend.state.failures.api_acknowledge_recording_post_processing = { times: 3, text: 'registry busy' };
    void homeStop!(true);
    await pass(9000);
    expect(backend.state.meetings).toHaveLength(1);
    expect(backend.state.completions).toEqual([expect.objectContaining({ token, persisted: true })]);
    expect(errors).toHaveBeenCalledWith(
      'Recording save needs attention',
      expect.objectContaining({ description: 'registry busy' }),
    );
    const retry = errors.mock.calls.at(-1)![1]!.action as unknown as { onClick: () => void };

    retry.onClick();
    await pass(9000);
    const saves = backend.callsOf('api_save_transcript');
    expect(saves).toHaveLength(2);
    expect(saves[1].args.completionToken).toBe(token);
    expect(backend.state.meetings).toHaveLength(1);
    expect(backend.state.completions).toEqual([]);
    expect(status).toBe('idle');
  });

  it('ends a failed stop without saving and keeps the recovery copy', async () => {
    await mount({ home: true });
    await record();
    const copyId = transcripts.currentMeetingId!;
    backend.emit('recording-stop-complete', false);
    await settle();
    expect(status).toBe('error');
    expect(backend.callsOf('api_save_transcript')).toEqual([]);
    expect(await RecoveryStore.getMeetingMetadata(copyId)).not.toBeNull();
  });
});

describe('reconciling at start-up', () => {
  it('acknowledges a save that went through and retires its recovery copy, found by its token', async () => {
    const successes = vi.spyOn(toast, 'success');
    backend.state.completions.push({ token: 'token-saved', folder: '/r/m', persisted: true, meetingId: 'meeting-db-9' });
    // The window that saved it lost its session: only the token leads to the copy.
    await RecoveryStore.saveMeetingMetadata({
      meetingId: 'meeting-1',
      title: 'Saved before the reload',
      startTime: 1,
      lastUpdated: 1,
      transcriptCount: 0,
      savedToSQLite: false,
      completionToken: 'token-saved',
    });
    await mount();
    await pass(1000);
    expect(backend.callsOf('api_acknowledge_recording_post_processing').map((c) => c.args)).toEqual([
      { completionToken: 'token-saved' },
    ]);
    expect(backend.callsOf('api_save_transcript')).toEqual([]);
    expect(await RecoveryStore.getMeetingMetadata('meeting-1')).toBeNull();
    expect(successes).toHaveBeenCalledWith('Interrupted save was already complete', expect.anything());
  });

  it('offers an explicit unlock for a save that never happened, and stays locked when the user declines', async () => {
    const errors = vi.spyOn(toast, 'error');
    const successes = vi.spyOn(toast, 'success');
    backend.state.completions.push({ token: 'token-unsaved', folder: '/r/m', persisted: false, meetingId: null });
    backend.state.unlockAnswer = false;
    await mount();
    await pass(1000);
    expect(status).toBe('error');
    const [title, options] = errors.mock.calls.at(-1)!;
    expect(title).toBe('Previous recording needs recovery');
    const unlock = (options!.action as unknown as { onClick: () => void }).onClick;

    unlock();
    await settle();
    expect(errors).toHaveBeenLastCalledWith('Recording remains locked', { description: 'The interrupted recording stays locked' });
    expect(backend.state.completions).toHaveLength(1);

    backend.state.unlockAnswer = true;
    unlock();
    await settle();
    expect(successes).toHaveBeenCalledWith('Recording unlocked', expect.anything());
    expect(backend.state.completions).toEqual([]);
    expect(status).toBe('idle');
  });
});

describe('the completion queue', () => {
  it('queues a token once per load, leases it to one claimant and gives retries to the earliest handler', () => {
    const queue = new RecordingCompletionQueue();
    expect(queue.publish({ completion_token: 'a' })).toBe('accepted');
    expect(queue.publish({ completion_token: 'a' })).toBe('duplicate');
    expect(queue.publish({ message: 'no token' })).toBe('invalid');
    expect(queue.claim()?.completion_token).toBe('a');
    expect(queue.claim()).toBeNull();
    expect(queue.hasToken('a')).toBe(true);
    expect(queue.release('a')).toBe(true);
    expect(queue.complete('a')).toBe(true);
    // A completed token never comes back.
    expect(queue.publish({ completion_token: 'a' })).toBe('duplicate');

    const ran: string[] = [];
    const first = queue.registerRetryHandler(() => ran.push('first'));
    queue.registerRetryHandler(() => ran.push('second'));
    queue.requestRetry();
    first();
    queue.requestRetry();
    expect(ran).toEqual(['first', 'second']);
  });

  it('retries an operation three times, 250 ms and 500 ms apart, and rethrows the last error', async () => {
    const waits: number[] = [];
    let attempts = 0;
    const failing = withRetry(
      async () => {
        attempts += 1;
        throw `failure ${attempts}`;
      },
      { sleep: async (ms) => void waits.push(ms) },
    );
    await expect(failing).rejects.toBe('failure 3');
    expect(waits).toEqual([250, 500]);
  });
});
