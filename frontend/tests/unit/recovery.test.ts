// Recovering interrupted meetings: what is offered, and that each recording is
// saved once, with its folder and audio when the back end can still give them.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deleteDB } from 'idb';
import { joinRecoverable, recoverMeeting, relativeAge } from '../../src/logic/recoverableMeetings';
import { MeetingSaveService, type InterruptedRecording } from '../../src/services/meetingSave';
import { createRecoveryStore, RECOVERY_DB_NAME, type RecoveryStoreApi } from '../../src/services/recoveryStore';
import { installFakeBackend, update, type FakeBackend } from './fakeBackend';

const NOW = 1_800_000_000_000;
const HOUR = 3_600_000;
let backend: FakeBackend;
let store: RecoveryStoreApi;

beforeEach(async () => {
  await deleteDB(RECOVERY_DB_NAME);
  backend = installFakeBackend();
  store = createRecoveryStore({ workspaceId: async () => 'workspace-local', now: () => NOW - HOUR });
});

afterEach(async () => {
  await store.close();
  delete window.__PELKO__;
});

async function copy(meetingId: string, segments: number, extra: Record<string, unknown> = {}) {
  await store.saveMeetingMetadata({
    meetingId,
    title: 'Interrupted sync',
    startTime: NOW - 2 * HOUR,
    lastUpdated: NOW - HOUR,
    transcriptCount: 0,
    savedToSQLite: false,
    ...extra,
  });
  for (let n = 0; n < segments; n++) await store.saveTranscript(meetingId, update(n));
  return (await store.getMeetingMetadata(meetingId))!;
}

const interrupted = (
  folderPath: string,
  segments: number,
  hasAudio = true,
  audioPending = false,
): InterruptedRecording => ({
  folderPath,
  meetingName: 'Crashed standup',
  createdAt: new Date(NOW - 3 * HOUR).toISOString(),
  hasAudio,
  audioPending,
  transcripts: {
    segments: Array.from({ length: segments }, (_, n) => ({
      id: `seg_${n}`,
      text: `reported ${n}`,
      display_time: '09:00:00',
      audio_start_time: n,
      audio_end_time: n + 1,
      duration: 1,
      confidence: 0.9,
      sequence_id: n,
    })),
  },
});

async function offers() {
  const pending = await MeetingSaveService.getPendingRecordingPostProcessing();
  return joinRecoverable(await store.getAllMeetings(), backend.state.interrupted, pending, NOW);
}

describe('the offers', () => {
  it('offers a recording known to both the copy and the back end once, with its audio', async () => {
    await copy('meeting-1', 2, { folderPath: '/r/standup' });
    await copy('meeting-2', 1);
    backend.state.interrupted = [interrupted('/r/standup', 5), interrupted('/r/other', 0, true)];
    const { offers: list } = await offers();
    expect(list.map((o) => [o.meetingId, o.transcriptCount, o.hasAudio])).toEqual([
      ['meeting-1', 5, true],
      ['meeting-2', 1, false],
      ['interrupted:/r/other', 0, true],
    ]);
  });

  it('offers a recording whose audio the back end is still joining with its audio, and saves it so', async () => {
    backend.state.interrupted = [interrupted('/r/joining', 0, false, true), interrupted('/r/silent', 1, false, false)];
    const { offers: list } = await offers();
    expect(list.map((o) => [o.meetingId, o.hasAudio])).toEqual([
      ['interrupted:/r/joining', true],
      ['interrupted:/r/silent', false],
    ]);
    const outcome = await recoverMeeting(store, list[0], NOW);
    expect(outcome.withAudio).toBe(true);
  });

  it.each([
    ['a second old', NOW - 1000, 0],
    ['an hour old', NOW - HOUR, 1],
    ['eight days old', NOW - 8 * 24 * HOUR, 0],
  ])('offers a copy %s only between 2 seconds and 7 days', async (_age, lastUpdated, count) => {
    await copy('meeting-1', 0, { lastUpdated });
    const list = joinRecoverable(await store.getAllMeetings(), [], null, NOW).offers;
    expect(list).toHaveLength(count);
  });

  it('never offers a copy whose save the back end reports done', async () => {
    await copy('meeting-1', 2, { completionToken: 'token-done' });
    backend.state.completions.push({ token: 'token-done', folder: '/r/m', persisted: true, meetingId: 'meeting-db-4' });
    const { offers: list, alreadySaved } = await offers();
    expect(list).toEqual([]);
    expect(alreadySaved.map((c) => c.meetingId)).toEqual(['meeting-1']);
  });

  it('says how long ago in words', () => {
    expect(relativeAge(NOW - 5 * 60_000, NOW)).toBe('5 minutes ago');
    expect(relativeAge(NOW - 26 * HOUR, NOW)).toBe('yesterday');
  });
});

describe('recovering', () => {
  it('saves a copy with the token the back end still holds: folder and audio come with it, once', async () => {
    await copy('meeting-1', 3, { completionToken: 'token-held', folderPath: '/r/m1' });
    backend.state.completions.push({ token: 'token-held', folder: '/r/m1', persisted: false, meetingId: null });
    const [offer] = (await offers()).offers;
    expect(offer.hasAudio).toBe(true);
    const outcome = await recoverMeeting(store, offer, NOW);
    expect(outcome).toMatchObject({ meetingId: 'meeting-db-1', withAudio: true, alreadySaved: false });
    expect(backend.state.meetings.map((m) => [m.folder, m.segments.length])).toEqual([['/r/m1', 3]]);
    expect(backend.state.completions).toEqual([]);
    expect(await store.getMeetingMetadata('meeting-1')).toBeNull();
  });

  it('hands an interrupted recording over, saves the longer transcript with its folder, and offers it no more', async () => {
    await copy('meeting-1', 2, { folderPath: '/r/standup' });
    backend.state.interrupted = [interrupted('/r/standup', 4)];
    const [offer] = (await offers()).offers;
    await recoverMeeting(store, offer, NOW);
    expect(backend.callsOf('api_recover_interrupted_recording').map((c) => c.args)).toEqual([{ folderPath: '/r/standup' }]);
    expect(backend.state.meetings.map((m) => [m.folder, m.segments.map((s) => s.text)])).toEqual([
      ['/r/standup', ['reported 0', 'reported 1', 'reported 2', 'reported 3']],
    ]);
    expect(backend.state.completions).toEqual([]);
    expect((await offers()).offers).toEqual([]);
  });

  it('keeps a handed-over recording whose save failed, and saves it with the same token on the next try', async () => {
    backend.state.interrupted = [interrupted('/r/crash', 2)];
    backend.state.failures.api_save_transcript = { times: 1, text: 'Failed to save transcript: disk full' };
    const [first] = (await offers()).offers;
    await expect(recoverMeeting(store, first, NOW)).rejects.toBe('Failed to save transcript: disk full');
    // The back end no longer lists the folder; the copy carries it and its token.
    const [again] = (await offers()).offers;
    expect(again).toMatchObject({ title: 'Crashed standup', tokenPending: true, hasAudio: true, interrupted: null });

    await recoverMeeting(store, again, NOW + 1);
    expect(backend.callsOf('api_recover_interrupted_recording')).toHaveLength(1);
    expect(backend.state.meetings.map((m) => m.folder)).toEqual(['/r/crash']);
    expect(backend.state.completions).toEqual([]);
    expect(await store.getAllMeetings()).toEqual([]);
  });

  it('saves a copy the back end knows nothing of without a token and without audio', async () => {
    await copy('meeting-1', 2, { completionToken: 'token-forgotten', folderPath: '/r/m1' });
    const [offer] = (await offers()).offers;
    expect(offer.hasAudio).toBe(false);
    const outcome = await recoverMeeting(store, offer, NOW);
    expect(outcome.withAudio).toBe(false);
    expect(backend.callsOf('api_save_transcript')[0].args).toMatchObject({ folderPath: null, completionToken: null });
  });

  it('refuses a copy without segments', async () => {
    await copy('meeting-1', 0);
    const [offer] = (await offers()).offers;
    await expect(recoverMeeting(store, offer, NOW)).rejects.toThrow('No transcripts found for this meeting');
    expect(backend.callsOf('api_save_transcript')).toEqual([]);
  });
});
