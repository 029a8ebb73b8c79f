// The crash-recovery store on fake-indexeddb: the real IndexedDB semantics
// (transactions, versions, blocked upgrades) in memory.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deleteDB, openDB } from 'idb';
import {
  BLOCKED_ERROR,
  createRecoveryStore,
  RECOVERY_DB_NAME,
  type RecoveryStoreApi,
} from '../../src/services/recoveryStore';
import { update } from './fakeBackend';

let workspace = 'workspace-a';
let clock = 1_000_000_000_000;
let store: RecoveryStoreApi;

beforeEach(async () => {
  await deleteDB(RECOVERY_DB_NAME);
  workspace = 'workspace-a';
  clock = 1_000_000_000_000;
  store = createRecoveryStore({ workspaceId: async () => workspace, now: () => clock });
});

const opened: { close(): void }[] = [];

afterEach(async () => {
  await store.close();
  for (const db of opened.splice(0)) db.close();
});

const meeting = (meetingId: string, extra: Record<string, unknown> = {}) => ({
  meetingId,
  title: 'Weekly sync',
  startTime: clock,
  lastUpdated: clock,
  transcriptCount: 0,
  savedToSQLite: false,
  ...extra,
});

async function rawRecords(storeName: string) {
  const db = await openDB(RECOVERY_DB_NAME);
  const all = await db.getAll(storeName);
  db.close();
  return all as Record<string, unknown>[];
}

describe('the recovery copy of a recording', () => {
  it('keeps one record per sequence number: a revision overwrites it and is not counted again', async () => {
    await store.saveMeetingMetadata(meeting('meeting-1'));
    expect(await store.saveTranscript('meeting-1', update(0, 'first take'))).toBe(true);
    clock += 1000;
    expect(await store.saveTranscript('meeting-1', update(1))).toBe(true);
    clock += 1000;
    expect(await store.saveTranscript('meeting-1', update(0, 'revised take'))).toBe(true);

    const transcripts = await store.getTranscripts('meeting-1');
    expect(transcripts.map((t) => [t.sequenceId, t.text])).toEqual([
      [0, 'revised take'],
      [1, 'segment 1'],
    ]);
    const record = await store.getMeetingMetadata('meeting-1');
    expect(record).toMatchObject({ transcriptCount: 2, lastUpdated: clock, savedState: 'pending' });
    expect(await store.getTranscriptCount('meeting-1')).toBe(2);
  });

  it('holds only what a recovered save and its preview read of an update', async () => {
    await store.saveMeetingMetadata(meeting('meeting-1'));
    await store.saveTranscript('meeting-1', update(3, 'kept text'));
    const [record] = await rawRecords('transcriptsV2');
    expect(Object.keys(record).sort()).toEqual(
      [
        'audio_end_time',
        'audio_start_time',
        'chunk_start_time',
        'confidence',
        'duration',
        'is_partial',
        'meetingId',
        'recoveryId',
        'sequenceId',
        'sequence_id',
        'storedAt',
        'text',
        'timestamp',
        'workspaceId',
      ].sort(),
    );
    expect(record.recoveryId).toBe('sequence:3');
  });

  it.each([
    ['no meeting record', async () => {}, update(1)],
    ['a meeting of another workspace', async () => {
      workspace = 'workspace-b';
      await store.saveMeetingMetadata(meeting('meeting-1'));
      workspace = 'workspace-a';
    }, update(1)],
    ['a negative sequence number', async () => store.saveMeetingMetadata(meeting('meeting-1')), { ...update(1), sequence_id: -1 }],
    ['a fractional sequence number', async () => store.saveMeetingMetadata(meeting('meeting-1')), { ...update(1), sequence_id: 1.5 }],
  ])('loses a write with %s without failing the caller', async (_case, arrange, payload) => {
    await arrange();
    expect(await store.saveTranscript('meeting-1', payload)).toBe(false);
    expect(await store.getTranscripts('meeting-1')).toEqual([]);
  });

  it('reads, lists and deletes only the current workspace', async () => {
    workspace = 'workspace-b';
    await store.saveMeetingMetadata(meeting('meeting-b'));
    workspace = 'workspace-a';
    await store.saveMeetingMetadata(meeting('meeting-a1', { lastUpdated: clock - 10 }));
    await store.saveMeetingMetadata(meeting('meeting-a2'));
    await store.saveMeetingMetadata(meeting('meeting-a3', { savedToSQLite: true }));
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['meeting-a2', 'meeting-a1']);
    expect(await store.getMeetingMetadata('meeting-b')).toBeNull();
    expect(await store.purgeSavedMeetings()).toBe(1);
    clock += 8 * 86_400_000;
    expect(await store.deleteOldMeetings(7)).toBe(2);
    workspace = 'workspace-b';
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['meeting-b']);
  });

  it('deletes a saved meeting with its transcripts, and finds a copy by its completion token', async () => {
    await store.saveMeetingMetadata(meeting('meeting-1', { completionToken: 'token-1', folderPath: '/r/m1' }));
    await store.saveTranscript('meeting-1', update(0));
    expect((await store.findMeetingByCompletionToken('token-1'))?.meetingId).toBe('meeting-1');
    await store.markMeetingSaved('meeting-1');
    expect(await store.getMeetingMetadata('meeting-1')).toBeNull();
    expect(await rawRecords('transcriptsV2')).toEqual([]);
    expect(await store.findMeetingByCompletionToken('token-1')).toBeNull();
  });

  it("finds a saved meeting's copies by its recording folder, not only by its id", async () => {
    // Copies are kept under the recording's id; the saved meeting has an id of its own.
    await store.saveMeetingMetadata(meeting('recording-7', { folderPath: '/r/standup' }));
    await store.saveTranscript('recording-7', update(0));
    await store.saveMeetingMetadata(meeting('recording-8', { folderPath: '/r/other' }));
    await store.saveTranscript('recording-8', update(0));
    expect(await store.deleteCopiesOfMeeting('meeting-standup', '/r/standup')).toBe(1);
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['recording-8']);
    expect((await rawRecords('transcriptsV2')).map((t) => (t as { meetingId: string }).meetingId)).toEqual(['recording-8']);
    // A meeting without a folder finds only a copy under its own id.
    await store.saveMeetingMetadata(meeting('meeting-loose'));
    expect(await store.deleteCopiesOfMeeting('meeting-loose', null)).toBe(1);
    expect(await store.deleteCopiesOfMeeting('meeting-none', null)).toBe(0);
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(['recording-8']);
  });

  it('touches nothing without a workspace from the back end', async () => {
    const orphan = createRecoveryStore({ workspaceId: async () => '' });
    await expect(orphan.init()).rejects.toThrow('current workspace id must be a non-empty string');
    expect(await orphan.getAllMeetings()).toEqual([]);
    await expect(orphan.deleteMeeting('meeting-1')).rejects.toThrow();
  });
});

describe('opening the store', () => {
  /** A first-version database as an earlier release left it. */
  async function legacyDatabase(meetings: unknown[], transcripts: unknown[]) {
    const db = await openDB(RECOVERY_DB_NAME, 1, {
      upgrade(d) {
        d.createObjectStore('meetings', { keyPath: 'meetingId' });
        const t = d.createObjectStore('transcripts', { keyPath: 'id', autoIncrement: true });
        t.createIndex('meetingId', 'meetingId');
      },
    });
    for (const m of meetings) await db.put('meetings', m);
    for (const t of transcripts) await db.add('transcripts', t);
    opened.push(db);
    return db;
  }

  it('carries a first-version database into the workspace, with a meeting for transcripts whose meeting is missing', async () => {
    const legacy = await legacyDatabase(
      [
        { meetingId: 'meeting-old', title: 'Planning', startTime: 5000, lastUpdated: 'yesterday', transcriptCount: 1, savedToSQLite: 'yes', folderPath: '/r/planning' },
        { meetingId: 'meeting-untitled', title: 42, startTime: null, transcriptCount: -3 },
        { meetingId: 17, title: 'a number for an id' },
      ],
      [
        { meetingId: 'meeting-old', text: 'hello', timestamp: '10:00:00', sequence_id: 4, storedAt: 6000, audio_start_time: 1 },
        { meetingId: 'meeting-lost', text: 'first orphan', timestamp: '10:01:00', storedAt: 9000 },
        { meetingId: 'meeting-lost', text: 'second orphan', timestamp: '10:02:00', sequenceId: 'x', storedAt: 7000 },
        { meetingId: '', text: 'no meeting' },
      ],
    );
    legacy.close();

    await store.init();
    const meetings = (await rawRecords('meetingsV2')).sort((a, b) => String(a.meetingId).localeCompare(String(b.meetingId)));
    expect(meetings).toEqual([
      expect.objectContaining({ meetingId: 'meeting-lost', title: 'Recovered meeting', startTime: 7000, lastUpdated: 9000, transcriptCount: 2, savedState: 'pending' }),
      expect.objectContaining({ meetingId: 'meeting-old', title: 'Planning', startTime: 5000, lastUpdated: 5000, transcriptCount: 1, savedToSQLite: false, savedState: 'pending', folderPath: '/r/planning', workspaceId: 'workspace-a' }),
      expect.objectContaining({ meetingId: 'meeting-untitled', title: 'Recovered meeting', startTime: clock, lastUpdated: clock, transcriptCount: 0 }),
    ]);
    const lost = await store.getTranscripts('meeting-lost');
    // The second orphan had no usable number and falls back to its position (2).
    expect(lost.map((t) => [t.text, t.sequenceId, t.recoveryId])).toEqual([
      ['first orphan', 1, 'legacy:number:2'],
      ['second orphan', 2, 'legacy:number:3'],
    ]);
    expect((await store.getTranscripts('meeting-old'))[0]).toMatchObject({ text: 'hello', sequenceId: 4, storedAt: 6000, id: 1 });

    const db = await openDB(RECOVERY_DB_NAME);
    expect(db.version).toBe(2);
    expect([...db.objectStoreNames].sort()).toEqual(['meetingsV2', 'transcriptsV2']);
    db.close();
  });

  it('refuses an upgrade that another window blocks, and opens once that window is gone', async () => {
    const other = await legacyDatabase([], []);
    // That window does not give way when a newer version is asked for.
    await expect(store.init()).rejects.toThrow(BLOCKED_ERROR);
    other.close();
    await store.init();
    expect(await store.getAllMeetings()).toEqual([]);
  });

  it('gives way to another window that upgrades, and opens again on the next call', async () => {
    await store.saveMeetingMetadata(meeting('meeting-1'));
    const newer = await openDB(RECOVERY_DB_NAME, 3);
    newer.close();
    // The store's connection was closed for the upgrade; a version-2 open of a
    // version-3 database now fails, and reads answer empty instead of throwing.
    expect(await store.getAllMeetings()).toEqual([]);
  });
});
