// The fake back end's recording: devices, consent tickets, start, pause and
// stop, the completions of stopped recordings and their saves, and the
// recordings found interrupted at the back end's start.
import type { FakeWorld } from './world';

export function recordingCommands(world: FakeWorld, cmd: string, args: Record<string, unknown>): unknown {
  const { options, state, completions, interrupted, tickets, meetings, later, issueCompletion } = world;
  switch (cmd) {
    case 'get_recording_state':
      return {
        is_recording: state.recording,
        is_paused: state.paused,
        is_active: state.recording && !state.paused,
        recording_duration: state.recording ? 12.5 : null,
        active_duration: state.recording ? 10 : null,
        total_pause_duration: 0,
        current_pause_duration: null,
      };
    case 'is_recording':
      return state.recording;
    case 'get_audio_devices':
      return (
        options.audioDevices ?? [
          { name: 'Built-in Microphone', device_type: 'Input' },
          { name: 'Built-in Audio Analog Stereo', device_type: 'Output' },
        ]
      );
    case 'authorize_recording_start': {
      const ticket = `consent-ticket-${++world.ticketCount}`;
      tickets.add(ticket);
      return ticket;
    }
    case 'start_recording_with_devices_and_meeting': {
      if (!tickets.delete(args.consent_ticket as string)) {
        throw 'RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.';
      }
      if (state.recording) throw 'Recording already in progress';
      // As the back end: a stopped recording's save is acknowledged before the next one starts.
      if (completions.length > 0) {
        throw 'The previous recording is still being saved. Wait for post-processing to finish before starting another recording.';
      }
      state.recording = true;
      state.paused = false;
      later('recording-started', { message: 'Recording started successfully with parallel processing' });
      return null;
    }
    case 'stop_recording':
      if (!state.recording) return false;
      state.recording = false;
      state.paused = false;
      issueCompletion();
      return options.stopAudioProblem
        ? { stopped: true, audio_problem: options.stopAudioProblem, audio_lost_seconds: 0 }
        : true;
    case 'pause_recording':
      state.paused = true;
      later('recording-paused', null);
      return null;
    case 'resume_recording':
      state.paused = false;
      later('recording-resumed', null);
      return null;
    case 'get_recording_meeting_name':
      return state.recording ? (options.recordingName ?? null) : null;
    case 'get_meeting_folder_path':
      return state.recording ? (options.recordingFolder ?? '/home/user/Music/pelko-recordings/Meeting 1') : null;
    case 'get_transcript_history':
      return [];
    case 'get_transcription_status':
      return { chunks_in_queue: 0, is_processing: false, last_activity_ms: 0 };
    case 'api_get_pending_recording_post_processing': {
      const first = completions[0];
      return first ? { completionToken: first.token, persisted: first.persisted, meetingId: first.meetingId } : null;
    }
    case 'api_save_transcript': {
      const token = args.completionToken as string | null;
      const entry = token ? completions.find((c) => c.token === token) : undefined;
      if (token && !entry) {
        throw 'The recording completion authorization is invalid or already used. The meeting was not saved; retry from the original post-recording flow.';
      }
      if (entry?.persisted) {
        return { status: 'success', message: 'Transcript was already saved successfully', meeting_id: entry.meetingId };
      }
      const id = `meeting-saved-${meetings.length + 1}`;
      const segments = (args.transcripts as { id: string; text: string; timestamp: string; audio_start_time?: number }[]).map(
        (t) => ({ id: t.id, text: t.text, timestamp: t.timestamp, audioStartTime: t.audio_start_time ?? null }),
      );
      meetings.unshift({ id, title: String(args.meetingTitle), segments, folder: entry?.folder ?? null } as (typeof meetings)[number]);
      if (entry) {
        entry.persisted = true;
        entry.meetingId = id;
      }
      return { status: 'success', message: 'Transcript saved successfully', meeting_id: id };
    }
    case 'api_acknowledge_recording_post_processing': {
      const at = completions.findIndex((c) => c.token === args.completionToken && c.persisted);
      if (at < 0) throw 'Recording post-processing acknowledgement was rejected';
      completions.splice(at, 1);
      return null;
    }
    case 'api_abandon_recording_post_processing': {
      if (options.unlockAnswer === false) throw 'Unlocking was declined';
      const at = completions.findIndex((c) => c.token === args.completionToken);
      if (at >= 0) completions.splice(at, 1);
      return null;
    }
    case 'api_get_interrupted_recordings':
      return interrupted;
    case 'api_delete_interrupted_recording': {
      const at = interrupted.findIndex((r) => r.folderPath === args.folderPath);
      if (at < 0) throw `not an interrupted recording: ${args.folderPath}`;
      interrupted.splice(at, 1);
      return { folderPath: args.folderPath, filesRemoved: 3, retainedEntries: 0 };
    }
    case 'api_recover_interrupted_recording': {
      if (completions.length > 0) throw 'Another recording is still being saved; finish it first';
      const at = interrupted.findIndex((r) => r.folderPath === args.folderPath);
      if (at < 0) throw `not an interrupted recording: ${args.folderPath}`;
      interrupted.splice(at, 1);
      const token = `completion-token-${++world.tokenCount}`;
      completions.push({ token, folder: String(args.folderPath), persisted: false, meetingId: null });
      return { completionToken: token, folderPath: args.folderPath };
    }
    case 'get_default_recordings_folder_path':
      return '/home/user/Music/pelko-recordings';
    default:
      return world.unanswered;
  }
}
