// An in-process stand-in for the back end's recording side, installed as the
// window's bridge: recording events, the transcript history, completion tokens
// with the registry's rules (a save reserves and persists a token, a retry
// answers the same meeting, acknowledgement needs a persisted token), saved
// meetings and interrupted recordings. Failures are injected per command.
import type { TranscriptUpdate } from '../../src/services/transcripts';
import type { InterruptedRecording } from '../../src/services/meetingSave';

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

export interface SavedMeeting {
  id: string;
  title: string;
  folder: string | null;
  segments: { id: string; text: string; timestamp: string }[];
}

export interface Completion {
  token: string;
  folder: string | null;
  persisted: boolean;
  meetingId: string | null;
}

export const INVALID_TOKEN =
  'The recording completion authorization is invalid or already used. The meeting was not saved; retry from the original post-recording flow.';

// Tokens are unique across the tests of a file, as the back end's random ones
// are: the window's queue remembers every token it has seen.
let tokens = 0;

export function installFakeBackend() {
  const listeners = new Map<number, { event: string; handler: Handler }>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let nextId = 1;
  const state = {
    workspace: 'workspace-local' as string | null,
    recording: false,
    meetingName: null as string | null,
    folderPath: null as string | null,
    history: [] as unknown[],
    completions: [] as Completion[],
    meetings: [] as SavedMeeting[],
    interrupted: [] as InterruptedRecording[],
    /** What the native unlock question is answered. */
    unlockAnswer: true,
    /** Calls to fail, by command: the number of next calls that fail, with the text. */
    failures: {} as Record<string, { times: number; text: string }>,
  };

  const dispatch = (event: string, payload: unknown) => {
    for (const [id, l] of [...listeners]) if (l.event === event) l.handler({ event, id, payload });
  };

  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const failure = state.failures[cmd];
    if (failure && failure.times > 0) {
      failure.times -= 1;
      throw failure.text;
    }
    switch (cmd) {
      case 'api_get_current_workspace_id':
        if (state.workspace === null) throw 'no workspace';
        return state.workspace;
      case 'get_recording_state':
        return {
          is_recording: state.recording,
          is_paused: false,
          is_active: state.recording,
          recording_duration: state.recording ? 1 : null,
          active_duration: state.recording ? 1 : null,
          total_pause_duration: 0,
          current_pause_duration: null,
        };
      case 'get_recording_meeting_name':
        return state.meetingName;
      case 'get_meeting_folder_path':
        return state.folderPath;
      case 'get_transcript_history':
        return state.history;
      case 'get_transcription_status':
        return { chunks_in_queue: 0, is_processing: false, last_activity_ms: 0 };
      case 'api_get_pending_recording_post_processing': {
        const first = state.completions[0];
        return first ? { completionToken: first.token, persisted: first.persisted, meetingId: first.meetingId } : null;
      }
      case 'api_save_transcript': {
        const token = args.completionToken as string | null;
        const entry = token ? state.completions.find((c) => c.token === token) : undefined;
        if (token && !entry) throw INVALID_TOKEN;
        if (entry?.persisted) {
          return { status: 'success', message: 'Transcript was already saved successfully', meeting_id: entry.meetingId };
        }
        const meeting: SavedMeeting = {
          id: `meeting-db-${state.meetings.length + 1}`,
          title: args.meetingTitle as string,
          folder: entry?.folder ?? null,
          segments: args.transcripts as SavedMeeting['segments'],
        };
        state.meetings.push(meeting);
        if (entry) {
          entry.persisted = true;
          entry.meetingId = meeting.id;
        }
        return { status: 'success', message: 'Transcript saved successfully', meeting_id: meeting.id };
      }
      case 'api_acknowledge_recording_post_processing': {
        const at = state.completions.findIndex((c) => c.token === args.completionToken && c.persisted);
        if (at < 0) throw 'Recording post-processing acknowledgement was rejected';
        state.completions.splice(at, 1);
        return null;
      }
      case 'api_abandon_recording_post_processing': {
        if (!state.unlockAnswer) throw 'The interrupted recording stays locked';
        state.completions = state.completions.filter((c) => c.token !== args.completionToken);
        return null;
      }
      case 'api_get_meeting': {
        const meeting = state.meetings.find((m) => m.id === args.meetingId);
        if (!meeting) throw 'Meeting not found';
        return { id: meeting.id, title: meeting.title, created_at: '', updated_at: '', transcripts: meeting.segments };
      }
      case 'api_get_meetings':
        return state.meetings.map((m) => ({ id: m.id, title: m.title }));
      case 'api_get_interrupted_recordings':
        return state.interrupted;
      case 'api_delete_interrupted_recording': {
        const at = state.interrupted.findIndex((r) => r.folderPath === args.folderPath);
        if (at < 0) throw `not an interrupted recording: ${args.folderPath}`;
        state.interrupted.splice(at, 1);
        return { folderPath: args.folderPath, filesRemoved: 3, retainedEntries: 0 };
      }
      case 'api_recover_interrupted_recording': {
        if (state.completions.length > 0) throw 'Another recording is still being saved; finish it first';
        const at = state.interrupted.findIndex((r) => r.folderPath === args.folderPath);
        if (at < 0) throw `not an interrupted recording: ${args.folderPath}`;
        state.interrupted.splice(at, 1);
        const token = `token-recovered-${++tokens}`;
        state.completions.push({ token, folder: args.folderPath as string, persisted: false, meetingId: null });
        return { completionToken: token, folderPath: args.folderPath };
      }
      case 'api_save_meeting_summary_language':
      case 'api_save_meeting_detected_summary_language':
        return { language: null, storage: 'metadata' };
      case 'api_detect_transcript_summary_language':
        return { language: null, reason: 'empty' };
      default:
        if (cmd.startsWith('track_')) return null;
        throw `Command ${cmd} not found`;
    }
  };

  window.__PELKO__ = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args: args ?? {} });
      return new Promise((resolve, reject) => {
        try {
          resolve(answer(cmd, args ?? {}));
        } catch (e) {
          reject(e);
        }
      });
    },
    listen: (event, handler) => {
      const id = nextId++;
      listeners.set(id, { event, handler: handler as Handler });
      return Promise.resolve(() => listeners.delete(id));
    },
    emit: async () => null,
    mediaUrl: () => null,
  };

  return {
    state,
    calls,
    emit: dispatch,
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    listenerCount: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
    /** The back end stops a recording: a token is issued and "recording-stopped" sent. */
    stop(folder: string | null = '/music/pelko-recordings/m1', meetingName: string | null = 'Meeting 14_03_26_09_05_00') {
      const token = `token-${++tokens}`;
      state.recording = false;
      state.completions.push({ token, folder, persisted: false, meetingId: null });
      dispatch('recording-stopped', {
        message: 'Recording stopped - frontend will save after all transcripts received',
        folder_path: folder,
        meeting_name: meetingName,
        completion_token: token,
        audio_problem: null,
        audio_lost_seconds: 0,
      });
      return token;
    },
  };
}

export type FakeBackend = ReturnType<typeof installFakeBackend>;

/** A transcript update of recording `recordingId` for sequence `n`. */
export function update(n: number, text = `segment ${n}`, recordingId = 7): TranscriptUpdate {
  return {
    text,
    timestamp: '09:05:00',
    source: 'Audio',
    sequence_id: n,
    chunk_start_time: n * 2,
    is_partial: false,
    confidence: 0.9,
    audio_start_time: n * 2,
    audio_end_time: n * 2 + 1.5,
    duration: 1.5,
    recording_id: recordingId,
  };
}
