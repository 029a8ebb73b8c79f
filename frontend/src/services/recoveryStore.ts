// The crash-recovery copy of a running recording's transcript, in the web
// view's IndexedDB. If the application dies before a recording reaches the
// database, the home page finds the copy at its next opening and offers to
// save it.
//
// Every record belongs to the workspace the back end names; each operation
// asks for it and touches only that workspace's records. Writes never fail a
// recording: a lost write is logged and swallowed. Reads answer an empty
// result when they fail. Deletions reject, and their callers decide.
//
// The copy holds what saving it needs and nothing more: of a transcript
// update, the text and the times and numbers the saved segment and the
// preview read (not the update's source or recording id); of the meeting, its
// title, times, folder and, once the recording has stopped, the completion
// token that lets the recovered save claim the recording's folder and audio,
// and lets a save that already went through be recognised so it is never
// saved twice. A saved meeting's copy is deleted.
import { openDB, type IDBPDatabase, type IDBPTransaction } from 'idb';
import { getCurrentWorkspaceId, type TranscriptUpdate } from './transcripts';

export const RECOVERY_DB_NAME = 'VarnelRecoveryDB';
export const RECOVERY_DB_VERSION = 2;
export const MEETINGS_STORE = 'meetingsV2';
export const TRANSCRIPTS_STORE = 'transcriptsV2';
const LEGACY_MEETINGS = 'meetings';
const LEGACY_TRANSCRIPTS = 'transcripts';

export const BLOCKED_ERROR = 'IndexedDB upgrade is blocked by another window';
export const NO_UPGRADE_TRANSACTION = 'IndexedDB upgrade transaction is unavailable';
export const MEETING_NOT_FOUND = 'current-workspace recovery meeting was not found';
export const BAD_SEQUENCE = 'transcript sequence id must be a non-negative safe integer';
const DAY_MS = 24 * 3_600_000;

export type SavedState = 'saved' | 'pending';

export interface RecoveryMeeting {
  workspaceId: string;
  meetingId: string;
  title: string;
  startTime: number;
  lastUpdated: number;
  transcriptCount: number;
  savedToSQLite: boolean;
  savedState: SavedState;
  folderPath?: string;
  /** The completion token of the stopped recording, kept so its save can be claimed or recognised after a reload. */
  completionToken?: string;
}

/** A meeting record as callers write it; the store fills in the workspace and the saved state. */
export type RecoveryMeetingInput = Omit<RecoveryMeeting, 'workspaceId' | 'savedState'> & { workspaceId?: string };

export interface RecoveryTranscript {
  workspaceId: string;
  meetingId: string;
  /** "sequence:<n>" for a live segment; "legacy:…" for one carried over from the first version of the store. */
  recoveryId: string;
  sequenceId: number;
  sequence_id: number;
  storedAt: number;
  text: string;
  timestamp: string;
  chunk_start_time?: number;
  is_partial?: boolean;
  confidence?: number;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
  /** The first version's own id, when it had one. */
  id?: string | number;
}

/** The fields of a transcript update the copy keeps. */
const KEPT_FIELDS = [
  'text',
  'timestamp',
  'chunk_start_time',
  'is_partial',
  'confidence',
  'audio_start_time',
  'audio_end_time',
  'duration',
] as const;

type Database = IDBPDatabase<unknown>;

function requireId(value: unknown, name: string): string {
  if (typeof value !== 'string' || value.length === 0) throw new Error(`${name} must be a non-empty string`);
  return value;
}

const isSequence = (value: unknown): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

function requireSequence(value: unknown): number {
  if (!isSequence(value)) throw new Error(BAD_SEQUENCE);
  return value;
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function keptFields(source: Record<string, unknown>): Partial<RecoveryTranscript> {
  const kept: Record<string, unknown> = {};
  for (const field of KEPT_FIELDS) if (source[field] !== undefined) kept[field] = source[field];
  return kept as Partial<RecoveryTranscript>;
}

function withSavedState(record: RecoveryMeetingInput, workspaceId: string): RecoveryMeeting {
  const meeting: RecoveryMeeting = {
    workspaceId,
    meetingId: requireId(record.meetingId, 'meetingId'),
    title: record.title,
    startTime: record.startTime,
    lastUpdated: record.lastUpdated,
    transcriptCount: record.transcriptCount,
    savedToSQLite: record.savedToSQLite === true,
    savedState: record.savedToSQLite === true ? 'saved' : 'pending',
  };
  if (typeof record.folderPath === 'string' && record.folderPath) meeting.folderPath = record.folderPath;
  if (typeof record.completionToken === 'string' && record.completionToken) {
    meeting.completionToken = record.completionToken;
  }
  return meeting;
}

function createStores(db: Database) {
  if (!db.objectStoreNames.contains(MEETINGS_STORE)) {
    const meetings = db.createObjectStore(MEETINGS_STORE, { keyPath: ['workspaceId', 'meetingId'] });
    meetings.createIndex('workspaceId', 'workspaceId', { unique: false });
    meetings.createIndex('workspaceSavedState', ['workspaceId', 'savedState'], { unique: false });
    meetings.createIndex('workspaceLastUpdated', ['workspaceId', 'lastUpdated'], { unique: false });
  }
  if (!db.objectStoreNames.contains(TRANSCRIPTS_STORE)) {
    const transcripts = db.createObjectStore(TRANSCRIPTS_STORE, { keyPath: ['workspaceId', 'meetingId', 'recoveryId'] });
    transcripts.createIndex('workspaceId', 'workspaceId', { unique: false });
    transcripts.createIndex('workspaceMeeting', ['workspaceId', 'meetingId'], { unique: false });
    transcripts.createIndex('workspaceStoredAt', ['workspaceId', 'storedAt'], { unique: false });
  }
}

type UpgradeTransaction = IDBPTransaction<unknown, string[], 'versionchange'>;

/**
 * Carries the first version's `meetings` and `transcripts` into the current
 * workspace. Fields that cannot be used are repaired; transcripts whose
 * meeting is missing get a "Recovered meeting" of their own, so that nothing
 * the first version kept becomes unreachable. A record without a usable
 * meeting id has nothing to belong to: it is left out and logged, rather than
 * failing the upgrade (which would keep the database at the first version and
 * leave every later recording without a recovery copy).
 */
async function migrateLegacy(db: Database, tx: UpgradeTransaction, workspaceId: string, now: number) {
  const names = Array.from(db.objectStoreNames);
  const hasMeetings = names.includes(LEGACY_MEETINGS);
  const hasTranscripts = names.includes(LEGACY_TRANSCRIPTS);
  if (!hasMeetings && !hasTranscripts) return;

  const legacyMeetings = hasMeetings ? ((await tx.objectStore(LEGACY_MEETINGS).getAll()) as Record<string, unknown>[]) : [];
  const legacyTranscripts = hasTranscripts
    ? ((await tx.objectStore(LEGACY_TRANSCRIPTS).getAll()) as Record<string, unknown>[])
    : [];
  const meetings = tx.objectStore(MEETINGS_STORE);
  const transcripts = tx.objectStore(TRANSCRIPTS_STORE);
  const skipped: string[] = [];

  const known = new Set<string>();
  for (const legacy of legacyMeetings) {
    let meetingId: string;
    try {
      meetingId = requireId(legacy?.meetingId, 'legacy meetingId');
    } catch (error) {
      skipped.push((error as Error).message);
      continue;
    }
    known.add(meetingId);
    const startTime = finite(legacy.startTime) ? legacy.startTime : now;
    const record: RecoveryMeetingInput = {
      meetingId,
      title: typeof legacy.title === 'string' ? legacy.title : 'Recovered meeting',
      startTime,
      lastUpdated: finite(legacy.lastUpdated) ? legacy.lastUpdated : startTime,
      transcriptCount: isSequence(legacy.transcriptCount) ? legacy.transcriptCount : 0,
      savedToSQLite: legacy.savedToSQLite === true,
    };
    if (typeof legacy.folderPath === 'string') record.folderPath = legacy.folderPath;
    await meetings.put(withSavedState(record, workspaceId));
  }

  const orphans = new Map<string, { oldest: number; newest: number; count: number }>();
  for (const [n, legacy] of legacyTranscripts.entries()) {
    let meetingId: string;
    try {
      meetingId = requireId(legacy?.meetingId, 'legacy transcript meetingId');
    } catch (error) {
      skipped.push((error as Error).message);
      continue;
    }
    const sequence = isSequence(legacy.sequenceId) ? legacy.sequenceId : isSequence(legacy.sequence_id) ? legacy.sequence_id : n;
    const legacyId = legacy.id;
    const recoveryId =
      typeof legacyId === 'number' || typeof legacyId === 'string'
        ? `legacy:${typeof legacyId}:${legacyId}`
        : `legacy:ordinal:${n}`;
    const storedAt = finite(legacy.storedAt) ? legacy.storedAt : now;
    const record: RecoveryTranscript = {
      ...keptFields(legacy),
      text: typeof legacy.text === 'string' ? legacy.text : '',
      timestamp: typeof legacy.timestamp === 'string' ? legacy.timestamp : '',
      workspaceId,
      meetingId,
      recoveryId,
      sequenceId: sequence,
      sequence_id: sequence,
      storedAt,
    };
    if (typeof legacyId === 'number' || typeof legacyId === 'string') record.id = legacyId;
    await transcripts.put(record);
    if (!known.has(meetingId)) {
      const seen = orphans.get(meetingId);
      if (seen) {
        seen.oldest = Math.min(seen.oldest, storedAt);
        seen.newest = Math.max(seen.newest, storedAt);
        seen.count += 1;
      } else {
        orphans.set(meetingId, { oldest: storedAt, newest: storedAt, count: 1 });
      }
    }
  }

  for (const [meetingId, { oldest, newest, count }] of orphans) {
    await meetings.put(
      withSavedState(
        { meetingId, title: 'Recovered meeting', startTime: oldest, lastUpdated: newest, transcriptCount: count, savedToSQLite: false },
        workspaceId,
      ),
    );
  }

  if (hasMeetings) db.deleteObjectStore(LEGACY_MEETINGS);
  if (hasTranscripts) db.deleteObjectStore(LEGACY_TRANSCRIPTS);
  if (skipped.length > 0) console.warn(`Recovery store upgrade left out ${skipped.length} unusable record(s): ${skipped[0]}`);
}

export interface RecoveryStoreOptions {
  /** The workspace the back end reports. */
  workspaceId?: () => Promise<string>;
  now?: () => number;
}

export type RecoveryStoreApi = ReturnType<typeof createRecoveryStore>;

export function createRecoveryStore(options: RecoveryStoreOptions = {}) {
  const workspaceOf = options.workspaceId ?? getCurrentWorkspaceId;
  const now = options.now ?? Date.now;
  let opening: Promise<Database> | null = null;

  const currentWorkspace = async () => requireId(await workspaceOf(), 'current workspace id');

  function open(workspaceId: string): Promise<Database> {
    return new Promise<Database>((resolve, reject) => {
      let settled = false;
      let upgradeError: unknown = null;
      const settle = (fn: () => void) => {
        if (settled) return false;
        settled = true;
        fn();
        return true;
      };
      openDB(RECOVERY_DB_NAME, RECOVERY_DB_VERSION, {
        upgrade(db, oldVersion, _newVersion, tx) {
          if (!tx) {
            upgradeError = new Error(NO_UPGRADE_TRANSACTION);
            throw upgradeError;
          }
          createStores(db);
          if (oldVersion < 2) {
            migrateLegacy(db, tx, workspaceId, now()).catch((error) => {
              upgradeError = error;
              try {
                tx.abort();
              } catch {
                // Already ended: the open reports it.
              }
            });
          }
        },
        blocked() {
          settle(() => reject(new Error(BLOCKED_ERROR)));
        },
        blocking(_current, _blocked, event) {
          // Another window wants a newer version: give way and open again on the next call.
          (event.target as IDBDatabase).close();
          opening = null;
        },
        terminated() {
          opening = null;
        },
      }).then(
        (db) => {
          // An open that was refused as blocked and went through later is not wanted.
          if (!settle(() => resolve(db))) db.close();
        },
        (error) => settle(() => reject(upgradeError ?? error)),
      );
    });
  }

  /** Opens the database once; a failed open is forgotten so that the next call tries again. */
  async function init(): Promise<Database> {
    if (!opening) {
      const attempt = currentWorkspace().then(open);
      opening = attempt;
      attempt.catch(() => {
        if (opening === attempt) opening = null;
      });
    }
    return opening;
  }

  async function scope(): Promise<{ db: Database; workspaceId: string }> {
    const workspaceId = await currentWorkspace();
    return { db: await init(), workspaceId };
  }

  async function deleteWithTranscripts(db: Database, workspaceId: string, meetingIds: readonly string[]) {
    const tx = db.transaction([MEETINGS_STORE, TRANSCRIPTS_STORE], 'readwrite');
    const transcripts = tx.objectStore(TRANSCRIPTS_STORE).index('workspaceMeeting');
    for (const meetingId of meetingIds) {
      let cursor = await transcripts.openCursor([workspaceId, meetingId]);
      while (cursor) {
        await cursor.delete();
        cursor = await cursor.continue();
      }
      await tx.objectStore(MEETINGS_STORE).delete([workspaceId, meetingId]);
    }
    await tx.done;
  }

  async function meetingsOf(db: Database, workspaceId: string): Promise<RecoveryMeeting[]> {
    return (await db.getAllFromIndex(MEETINGS_STORE, 'workspaceId', workspaceId)) as RecoveryMeeting[];
  }

  const store = {
    init: async () => {
      await init();
    },

    async saveMeetingMetadata(record: RecoveryMeetingInput): Promise<void> {
      try {
        const { db, workspaceId } = await scope();
        await db.put(MEETINGS_STORE, withSavedState(record, workspaceId));
      } catch (error) {
        console.warn('Recovery meeting write failed', error);
      }
    },

    async getMeetingMetadata(meetingId: string): Promise<RecoveryMeeting | null> {
      try {
        const { db, workspaceId } = await scope();
        const found = (await db.get(MEETINGS_STORE, [workspaceId, requireId(meetingId, 'meetingId')])) as
          | RecoveryMeeting
          | undefined;
        return found ?? null;
      } catch {
        return null;
      }
    },

    /** This workspace's unsaved meetings, the most recently updated first. */
    async getAllMeetings(): Promise<RecoveryMeeting[]> {
      try {
        const { db, workspaceId } = await scope();
        const pending = (await db.getAllFromIndex(MEETINGS_STORE, 'workspaceSavedState', [workspaceId, 'pending'])) as RecoveryMeeting[];
        return pending.sort((a, b) => b.lastUpdated - a.lastUpdated);
      } catch {
        return [];
      }
    },

    /** The meeting whose stopped recording carries this completion token, or null. */
    async findMeetingByCompletionToken(token: string): Promise<RecoveryMeeting | null> {
      try {
        const { db, workspaceId } = await scope();
        return (await meetingsOf(db, workspaceId)).find((m) => m.completionToken === token) ?? null;
      } catch {
        return null;
      }
    },

    /**
     * Writes one segment and counts it on its meeting, in one transaction so
     * the count never runs ahead of the records. A repeated sequence number
     * overwrites the earlier record. Resolves whether the segment was written.
     */
    async saveTranscript(meetingId: string, update: TranscriptUpdate): Promise<boolean> {
      try {
        const { db, workspaceId } = await scope();
        const id = requireId(meetingId, 'meetingId');
        const sequence = requireSequence(update?.sequence_id);
        const tx = db.transaction([MEETINGS_STORE, TRANSCRIPTS_STORE], 'readwrite');
        const meetings = tx.objectStore(MEETINGS_STORE);
        const transcripts = tx.objectStore(TRANSCRIPTS_STORE);
        const meeting = (await meetings.get([workspaceId, id])) as RecoveryMeeting | undefined;
        if (!meeting || meeting.workspaceId !== workspaceId) {
          tx.abort();
          await tx.done.catch(() => {});
          throw new Error(MEETING_NOT_FOUND);
        }
        const stamp = now();
        const record: RecoveryTranscript = {
          ...keptFields(update as unknown as Record<string, unknown>),
          text: update.text,
          timestamp: update.timestamp,
          workspaceId,
          meetingId: id,
          recoveryId: `sequence:${sequence}`,
          sequenceId: sequence,
          sequence_id: sequence,
          storedAt: stamp,
        };
        const existed = (await transcripts.getKey([workspaceId, id, record.recoveryId])) !== undefined;
        await transcripts.put(record);
        await meetings.put({
          ...meeting,
          lastUpdated: stamp,
          transcriptCount: existed ? meeting.transcriptCount : meeting.transcriptCount + 1,
        });
        await tx.done;
        return true;
      } catch (error) {
        console.warn('IndexedDB save failed', error);
        return false;
      }
    },

    /** The meeting's segments by ascending sequence number. */
    async getTranscripts(meetingId: string): Promise<RecoveryTranscript[]> {
      try {
        const { db, workspaceId } = await scope();
        const list = (await db.getAllFromIndex(TRANSCRIPTS_STORE, 'workspaceMeeting', [
          workspaceId,
          requireId(meetingId, 'meetingId'),
        ])) as RecoveryTranscript[];
        return list.sort((a, b) => a.sequenceId - b.sequenceId);
      } catch {
        return [];
      }
    },

    async getTranscriptCount(meetingId: string): Promise<number> {
      try {
        const { db, workspaceId } = await scope();
        return await db.countFromIndex(TRANSCRIPTS_STORE, 'workspaceMeeting', [workspaceId, requireId(meetingId, 'meetingId')]);
      } catch {
        return 0;
      }
    },

    /**
     * Records that the meeting reached the database, then deletes its copy.
     * Should the deletion fail, the mark lets the next purge remove it and
     * keeps it out of the recovery dialog.
     */
    async markMeetingSaved(meetingId: string): Promise<void> {
      const { db, workspaceId } = await scope();
      const id = requireId(meetingId, 'meetingId');
      const meeting = (await db.get(MEETINGS_STORE, [workspaceId, id])) as RecoveryMeeting | undefined;
      if (meeting) {
        await db.put(MEETINGS_STORE, { ...meeting, savedToSQLite: true, savedState: 'saved', lastUpdated: now() });
      }
      await deleteWithTranscripts(db, workspaceId, [id]);
    },

    async deleteMeeting(meetingId: string): Promise<void> {
      const { db, workspaceId } = await scope();
      await deleteWithTranscripts(db, workspaceId, [requireId(meetingId, 'meetingId')]);
    },

    /**
     * Deletes the copies of a saved meeting with their transcripts: a copy is
     * kept under its recording's id, so the meeting's copies are those of its
     * recording folder, and any under the meeting's own id. Resolves how many.
     */
    async deleteCopiesOfMeeting(meetingId: string, folderPath: string | null): Promise<number> {
      const { db, workspaceId } = await scope();
      const id = requireId(meetingId, 'meetingId');
      const all = (await db.getAllFromIndex(MEETINGS_STORE, 'workspaceId', workspaceId)) as RecoveryMeeting[];
      const copies = all.filter((m) => m.meetingId === id || (Boolean(folderPath) && m.folderPath === folderPath));
      const ids = new Set([id, ...copies.map((m) => m.meetingId)]);
      await deleteWithTranscripts(db, workspaceId, [...ids]);
      return copies.length;
    },

    /** Deletes this workspace's saved meetings with their transcripts; resolves how many. */
    async purgeSavedMeetings(): Promise<number> {
      const { db, workspaceId } = await scope();
      const saved = (await db.getAllFromIndex(MEETINGS_STORE, 'workspaceSavedState', [workspaceId, 'saved'])) as RecoveryMeeting[];
      if (saved.length > 0) await deleteWithTranscripts(db, workspaceId, saved.map((m) => m.meetingId));
      return saved.length;
    },

    /** Deletes this workspace's meetings not updated for `days` days; resolves how many (0 on failure). */
    async deleteOldMeetings(days: number): Promise<number> {
      try {
        const { db, workspaceId } = await scope();
        const before = now() - days * DAY_MS;
        const old = (await meetingsOf(db, workspaceId)).filter((m) => m.lastUpdated < before);
        if (old.length > 0) await deleteWithTranscripts(db, workspaceId, old.map((m) => m.meetingId));
        return old.length;
      } catch {
        return 0;
      }
    },

    /** Closes the connection (tests; another window's upgrade closes it by itself). */
    async close(): Promise<void> {
      const current = opening;
      opening = null;
      if (current) (await current.catch(() => null))?.close();
    },
  };
  return store;
}

/** The window's one recovery store. */
export const RecoveryStore = createRecoveryStore();
