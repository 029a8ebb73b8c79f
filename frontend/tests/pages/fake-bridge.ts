// A stand-in for the desktop shell's bridge, installed in the page before its
// scripts run. It answers the back-end commands the pages call as the back end
// documents them, refuses framework commands outside the window's access list
// as the shell does, records every call and lets a test inject events. Which
// names exist comes from the back end itself (the contract the build writes
// from the dispatch table): a name the back end does not have is refused as
// the shell refuses it, whatever a test's replies say.
import { COMMANDS, EXTERNAL_LINK_HOSTS, WINDOW_COMMANDS, WINDOW_SCOPES } from '@pelko/contract';

/**
 * What open_external_url refuses, as the back end refuses it, given the back
 * end's own list of hosts (EXTERNAL_LINK_HOSTS); null for an address it
 * opens. Runs in the page too: it must not refer to anything outside itself.
 */
export function externalLinkRefusal(link: string, hosts: readonly string[]): string | null {
  if (/[&;<>`|]/.test(link)) return 'External link contains unsupported characters';
  let url: URL;
  try {
    url = new URL(link.trim());
  } catch {
    return 'External link must be a valid HTTPS URL';
  }
  const trimmed = link.trim();
  if (url.protocol !== 'https:' || url.username || url.password || url.port || trimmed.includes('?') || trimmed.includes('#'))
    return 'External link is not permitted';
  if (!url.hostname) return 'External link host is required';
  const host = url.hostname.toLowerCase();
  if (!hosts.some((h) => h.toLowerCase() === host)) return 'External link host is not permitted';
  return null;
}

export interface FakeBridgeOptions {
  /** No database file yet (check_first_launch answers true). */
  firstLaunch?: boolean;
  /** The open database is encrypted at rest. */
  encrypted?: boolean;
  /**
   * The first-run guide's stored status: finished (the default), never started
   * (get_onboarding_status answers null), or unreadable (the call fails). A
   * status the page saves is kept in the tab's session storage, so that it
   * outlives the reload that ends the guide.
   */
  onboarding?: 'completed' | 'not-started' | 'failing';
  /** Replies to replace, by command name: { ok: value } or { error: text }. */
  replies?: Record<string, { ok?: unknown; error?: string }>;
  /** The saved meetings, newest first, with the transcript text the evidence search reads. */
  meetings?: FakeMeeting[];
  /** How long the evidence search takes to answer, by query (default: at once). */
  searchDelayMs?: Record<string, number>;
  /** The analytics store file's content at start. */
  analyticsStore?: Record<string, unknown>;
  /** Other interface store files' content at start, by file name. */
  storeFiles?: Record<string, Record<string, unknown>>;
  /** The audio devices get_audio_devices lists (default: one microphone, one output). */
  audioDevices?: { name: string; device_type: 'Input' | 'Output' }[];
  /** Whether each speech engine has a model; a model still downloading has "downloading" (default: parakeet ready). */
  speechModels?: { parakeet?: 'ready' | 'missing' | 'downloading'; localWhisper?: 'ready' | 'missing' | 'downloading' };
  /** The open action items api_get_open_action_items answers. */
  openActionItems?: unknown[];
  /** The built-in summary models present at start, and the one the back end recommends (default gemma3:1b). */
  builtinModelsReady?: string[];
  recommendedBuiltinModel?: string;
  /** The approved action items api_list_approved_action_items pages through, in the back end's order. */
  approvedActionItems?: unknown[];
  /** Completions of stopped recordings the back end holds at start (a save interrupted by a reload). */
  completions?: FakeCompletion[];
  /** The recordings the back end found interrupted at its start. */
  interruptedRecordings?: unknown[];
  /** The answer to the native question before a completion is abandoned (default yes). */
  unlockAnswer?: boolean;
  /** Calls that fail, by command: how many of the next calls fail and with what text. */
  failures?: Record<string, { times: number; error: string }>;
  /** The stored redaction record (default: the back end's disabled default). */
  redaction?: { enabled: boolean; use_default_patterns: boolean; custom_terms: string[] };
  /**
   * The replies of api_get_summary by meeting, in order: each call takes the
   * next one and the last one repeats (default: status "idle").
   */
  summaryReplies?: Record<string, unknown[]>;
  /** The running recording's name and folder. */
  recordingName?: string;
  recordingFolder?: string;
  /** What the stop lost of the recording's audio: the stop answers it as a stop with losses, and its event carries it. */
  stopAudioProblem?: string;
}

/** A completion token the back end holds, with the registry's states. */
export interface FakeCompletion {
  token: string;
  folder: string | null;
  persisted: boolean;
  meetingId: string | null;
}

export interface FakeMeeting {
  id: string;
  title: string;
  created_at?: string;
  /**
   * The recording's folder (api_get_meeting_metadata's folder_path). A meeting
   * whose folder is null has no recording files to keep its summary languages
   * in: the language commands answer "local_fallback" for it, as the back end does.
   */
  folder?: string | null;
  /** The drafted summary's sections and action items, as api_get_summary_draft gives them. */
  draft?: { sections: unknown[]; action_items: unknown[] };
  segments?: {
    id: string;
    text: string;
    audioStartTime?: number | null;
    audioEndTime?: number | null;
    timestamp?: string;
  }[];
  /** The summary review's state: the whole summary approved, by whom and when. */
  approved?: { at: string; by: string } | null;
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** The back end's names, as the contract lists them. */
interface Contract {
  commands: readonly string[];
  windowCommands: readonly string[];
  storeFiles: readonly string[];
  linkHosts: readonly string[];
}

// Runs in the page; must not refer to anything outside itself.
function installFakeBridge(
  options: FakeBridgeOptions,
  contract: Contract,
  linkRefusal: (link: string, hosts: readonly string[]) => string | null,
) {
  const state = {
    firstLaunch: options.firstLaunch ?? false,
    databaseOpen: !(options.firstLaunch ?? false),
    encrypted: options.encrypted ?? true,
    recording: false,
    paused: false,
  };
  // The back end's completion registry: every stop issues a token; a save with
  // it persists it (a retry answers the same meeting); acknowledging a
  // persisted one or abandoning one removes it.
  const completions: FakeCompletion[] = (options.completions ?? []).map((c) => ({ ...c }));
  let tokenCount = 0;
  const failures: Record<string, { times: number; error: string }> = JSON.parse(JSON.stringify(options.failures ?? {}));
  const interrupted = [...((options.interruptedRecordings ?? []) as { folderPath: string }[])];
  const issueCompletion = () => {
    const token = `completion-token-${++tokenCount}`;
    const folder = options.recordingFolder ?? '/home/user/Music/pelko-recordings/Meeting 1';
    completions.push({ token, folder, persisted: false, meetingId: null });
    later('recording-stopped', {
      message: 'Recording stopped - frontend will save after all transcripts received',
      folder_path: folder,
      meeting_name: options.recordingName ?? null,
      completion_token: token,
      audio_problem: options.stopAudioProblem ?? null,
      audio_lost_seconds: 0,
    });
    return token;
  };
  // The back end's consent tickets: each one issued by authorize_recording_start starts one recording.
  const tickets = new Set<string>();
  let ticketCount = 0;
  const later = (event: string, payload: unknown) => setTimeout(() => dispatch(event, payload), 0);
  // Models a download in this page brought: the fake's downloads report half
  // way, then their end, at once.
  const downloadedSpeech = new Set<string>();
  const builtinReady = new Set(options.builtinModelsReady ?? []);
  const speechModel = (engine: 'parakeet' | 'localWhisper') =>
    downloadedSpeech.has(engine) ? 'ready' : (options.speechModels?.[engine] ?? (engine === 'parakeet' ? 'ready' : 'missing'));
  const onboarding = options.onboarding ?? 'completed';
  const ONBOARDING_KEY = '__fake_bridge_onboarding_status';
  const calls: RecordedCall[] = [];
  // Calls whose replies a test holds back until it releases them.
  const held = new Map<string, { count: number; replies: (() => void)[] }>();
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
  // Installer downloads still running: each ends when the test calls finishUpdateDownload.
  const updateDownloads: ((value: null) => void)[] = [];
  let nextId = 1;

  const stores = new Map<number, { path: string; values: Record<string, unknown> }>();
  const files: Record<string, Record<string, unknown>> = {};
  if (options.analyticsStore) files['analytics.json'] = { ...options.analyticsStore };
  for (const [name, values] of Object.entries(options.storeFiles ?? {})) files[name] = { ...values };
  const meetings = (options.meetings ?? []).map((m) => ({ ...m, segments: m.segments ?? [] }));
  // The chosen and detected summary languages kept in the meetings' metadata, by meeting;
  // kept in the tab's session storage, so that they outlive a reload as files do.
  const LANGUAGES_KEY = '__fake_bridge_summary_languages';
  const languageReply = (cmd: string, args: Record<string, unknown>) => {
    const id = String(args.meetingId);
    if (meetings.find((m) => m.id === id)?.folder === null) return { language: null, storage: 'local_fallback' };
    const all = JSON.parse(sessionStorage.getItem(LANGUAGES_KEY) ?? '{}') as Record<
      string,
      { chosen: string | null; detected: string | null }
    >;
    const kept = all[id] ?? { chosen: null, detected: null };
    if (cmd === 'api_save_meeting_summary_language') kept.chosen = (args.summaryLanguage as string | null) ?? null;
    if (cmd === 'api_save_meeting_detected_summary_language') kept.detected = (args.detectedSummaryLanguage as string | null) ?? null;
    all[id] = kept;
    sessionStorage.setItem(LANGUAGES_KEY, JSON.stringify(all));
    return { language: cmd.includes('detected') ? kept.detected : kept.chosen, storage: 'metadata' };
  };
  let redaction: unknown = options.redaction ?? { enabled: false, use_default_patterns: true, custom_terms: [] };

  const dispatch = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) {
      if (l.event === event) l.handler({ event, id, payload });
    }
  };

  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    if (cmd.startsWith('plugin:')) {
      const refused = `Command ${cmd} not allowed by ACL`;
      if (!contract.windowCommands.includes(cmd)) throw refused;
      if (cmd === 'plugin:store|load' && !contract.storeFiles.includes(args.path as string)) throw refused;
    } else if (!contract.commands.includes(cmd)) {
      throw `Command ${cmd} not found`;
    }
    const failure = failures[cmd];
    if (failure && failure.times > 0) {
      failure.times -= 1;
      throw failure.error;
    }
    const replaced = options.replies?.[cmd];
    if (replaced) {
      if (replaced.error !== undefined) throw replaced.error;
      return replaced.ok;
    }
    switch (cmd) {
      case 'check_first_launch':
        return state.firstLaunch;
      case 'initialize_fresh_database':
        state.firstLaunch = false;
        state.databaseOpen = true;
        setTimeout(() => dispatch('database-initialized', null), 0);
        return null;
      case 'get_db_encryption_status':
        if (!state.databaseOpen) {
          throw 'state not managed for field `state` on command `get_db_encryption_status`. You must call `.manage()` before using this command';
        }
        return { encrypted: state.encrypted };
      case 'save_interface_theme':
        if (args.theme !== 'light' && args.theme !== 'dark') throw 'unknown interface theme: light or dark expected';
        return null;
      case 'get_onboarding_status': {
        const saved = sessionStorage.getItem(ONBOARDING_KEY);
        if (saved !== null) return JSON.parse(saved);
        if (onboarding === 'failing') throw 'Failed to access store: the store file is not a JSON object';
        if (onboarding === 'not-started') return null;
        return {
          version: '1.0',
          completed: true,
          current_step: 4,
          model_status: { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: 'gemma3:1b' },
          last_updated: '2026-12-01T10:00:00+00:00',
        };
      }
      case 'save_onboarding_status_cmd':
        sessionStorage.setItem(ONBOARDING_KEY, JSON.stringify(args.status));
        return null;
      case 'complete_onboarding': {
        if (!args.model) throw 'Choose a summary model to finish onboarding';
        if (!state.databaseOpen) throw 'state not managed for field `state` on command `complete_onboarding`';
        const saved = sessionStorage.getItem(ONBOARDING_KEY);
        const status = saved ? JSON.parse(saved) : { version: '1.0', last_updated: '2026-12-01T10:00:00+00:00' };
        const model_status = { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: args.model };
        sessionStorage.setItem(ONBOARDING_KEY, JSON.stringify({ ...status, completed: true, current_step: 4, model_status }));
        return null;
      }
      case 'builtin_ai_get_recommended_model':
        return options.recommendedBuiltinModel ?? 'gemma3:1b';
      case 'builtin_ai_is_model_ready':
        return builtinReady.has(args.modelName as string);
      case 'builtin_ai_download_model': {
        const model = args.modelName as string;
        later('builtin-ai-download-progress', { model, progress: 50, downloaded_mb: 509.5, total_mb: 1019, speed_mbps: 12.5, status: 'downloading' });
        later('builtin-ai-download-progress', { model, progress: 100, downloaded_mb: 1019, total_mb: 1019, speed_mbps: 0, status: 'completed' });
        builtinReady.add(model);
        return null;
      }
      case 'parakeet_download_model':
      case 'parakeet_retry_download': {
        const modelName = args.modelName as string;
        later('parakeet-model-download-progress', { modelName, progress: 50, downloaded_mb: 335, total_mb: 670, speed_mbps: 20, status: 'downloading' });
        later('parakeet-model-download-progress', { modelName, progress: 100, downloaded_mb: 670, total_mb: 670, speed_mbps: 0, status: 'completed' });
        later('parakeet-model-download-complete', { modelName });
        downloadedSpeech.add('parakeet');
        return null;
      }
      case 'api_get_meetings':
        if (!state.databaseOpen) throw 'state not managed for field `state` on command `api_get_meetings`';
        return meetings.map((m) => ({ id: m.id, title: m.title }));
      case 'api_search_evidence': {
        const query = String(args.query).toLowerCase();
        return meetings.flatMap((m) => {
          const hit = m.segments.find((seg) => seg.text.toLowerCase().includes(query));
          if (!hit) return [];
          return [
            {
              id: m.id,
              title: m.title,
              matchContext: hit.text,
              timestamp: hit.timestamp ?? '',
              sourceChunkId: hit.id,
              audioStartTime: hit.audioStartTime ?? null,
            },
          ];
        });
      }
      case 'api_get_meeting': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        if (!meeting) throw 'Meeting not found';
        return {
          id: meeting.id,
          title: meeting.title,
          created_at: '2026-12-01T10:00:00+00:00',
          updated_at: '2026-12-01T10:00:00+00:00',
          transcripts: meeting.segments.map((seg) => ({
            id: seg.id,
            text: seg.text,
            timestamp: seg.timestamp ?? '',
            ...(seg.audioStartTime == null ? {} : { audio_start_time: seg.audioStartTime }),
          })),
        };
      }
      case 'api_get_summary_draft': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        const draft = meeting?.draft;
        const status = meeting?.approved ? 'approved' : 'draft';
        return JSON.parse(
          JSON.stringify({
            draft: draft ? { meeting_id: meeting!.id, status, sections: draft.sections } : null,
            status,
            model: draft ? 'gemma3:1b' : null,
            template_id: null,
            generated_at: null,
            approved_at: meeting?.approved?.at ?? null,
            approved_by: meeting?.approved?.by ?? null,
            action_items: draft?.action_items ?? [],
          }),
        );
      }
      case 'api_get_meeting_metadata': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        if (!meeting) throw 'Meeting not found';
        return {
          id: meeting.id,
          title: meeting.title,
          created_at: meeting.created_at ?? '2026-12-01T10:00:00+00:00',
          updated_at: meeting.created_at ?? '2026-12-01T10:00:00+00:00',
          folder_path: meeting.folder ?? null,
        };
      }
      case 'api_get_meeting_transcripts': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        if (!meeting) throw 'Meeting not found';
        // Read on from a segment: the rows after it, and no count.
        const after = args.after == null ? null : meeting.segments.findIndex((seg) => seg.id === args.after);
        if (after === -1) throw 'Failed to retrieve transcripts: not a live segment of this meeting';
        const offset = after === null ? Number(args.offset) : after + 1;
        const rows = meeting.segments.slice(offset, offset + Number(args.limit));
        const more = offset + rows.length < meeting.segments.length;
        const transcripts = rows.map((seg) => ({
          id: seg.id,
          text: seg.text,
          timestamp: seg.timestamp ?? '',
          audio_start_time: seg.audioStartTime ?? null,
          audio_end_time: seg.audioEndTime ?? null,
          duration: seg.audioStartTime != null && seg.audioEndTime != null ? seg.audioEndTime - seg.audioStartTime : null,
        }));
        if (after !== null) return { transcripts, has_more: more };
        return { transcripts, total_count: meeting.segments.length, has_more: more };
      }
      case 'api_get_summary': {
        const queue = options.summaryReplies?.[String(args.meetingId)];
        if (!queue || queue.length === 0) {
          return { status: 'idle', meetingName: null, meeting_id: args.meetingId, start: null, end: null, data: null, error: null };
        }
        return queue.length > 1 ? queue.shift() : queue[0];
      }
      case 'api_process_transcript':
        return { message: 'Summary generation started', process_id: args.meetingId };
      case 'api_cancel_summary':
        return { message: 'Summary generation cancelled successfully', meeting_id: args.meetingId };
      case 'api_list_templates':
        return [
          { id: 'standard_meeting', name: 'Standard Meeting', description: 'Summary, decisions and action items' },
          { id: 'daily_standup', name: 'Daily Standup', description: 'Yesterday, today, blockers' },
        ];
      case 'api_get_meeting_summary_language':
      case 'api_get_meeting_detected_summary_language':
        return languageReply(cmd, args);
      case 'api_diarization_availability':
        return { status: 'noAudio', diarized_at: null };
      case 'api_get_speaker_turns':
        return [];
      case 'get_ollama_models':
        return [{ name: 'gemma3:1b' }];
      case 'api_approve_summary_block':
      case 'api_reject_summary_block':
      case 'api_restore_summary_block':
      case 'api_edit_summary_block': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        const sections = (meeting?.draft?.sections ?? []) as { blocks: Record<string, unknown>[] }[];
        const block = sections.flatMap((sec) => sec.blocks).find((b) => b.id === args.blockId);
        if (!block || meeting?.approved) return false;
        if (cmd === 'api_approve_summary_block') block.status = 'approved';
        if (cmd === 'api_reject_summary_block') block.status = 'rejected';
        if (cmd === 'api_restore_summary_block') block.status = 'draft';
        if (cmd === 'api_edit_summary_block') {
          block.original_content ??= block.content;
          block.content = args.content;
          block.status = 'edited';
        }
        return true;
      }
      case 'api_approve_action_item':
      case 'api_reject_action_item':
      case 'api_restore_action_item':
      case 'api_edit_action_item': {
        const item = meetings
          .flatMap((m) => (m.draft?.action_items ?? []) as Record<string, unknown>[])
          .find((i) => i.id === args.itemId);
        if (!item) return false;
        if (cmd === 'api_approve_action_item') item.status = 'approved';
        if (cmd === 'api_reject_action_item') item.status = 'rejected';
        if (cmd === 'api_restore_action_item') item.status = 'draft';
        if (cmd === 'api_edit_action_item') {
          item.text = (args.req as { text: string }).text;
          item.status = 'edited';
        }
        return true;
      }
      case 'api_approve_summary': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        const blocks = ((meeting?.draft?.sections ?? []) as { blocks: { status: string }[] }[]).flatMap((s) => s.blocks);
        const live = blocks.filter((b) => b.status !== 'rejected');
        if (!meeting || live.length === 0 || live.some((b) => b.status !== 'approved')) return false;
        meeting.approved = { at: '2026-12-02T09:30:00+00:00', by: 'local-user' };
        return true;
      }
      case 'open_external_url': {
        const refusal = linkRefusal(String(args.url ?? ''), contract.linkHosts);
        if (refusal) throw refusal;
        return null;
      }
      case 'api_save_meeting_title': {
        const meeting = meetings.find((m) => m.id === args.meetingId);
        if (!meeting) throw 'Meeting not found';
        meeting.title = String(args.title);
        return null;
      }
      case 'api_delete_meeting': {
        const at = meetings.findIndex((m) => m.id === args.meetingId);
        if (at < 0) throw 'Meeting not found';
        meetings.splice(at, 1);
        return null;
      }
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
      case 'parakeet_init':
      case 'whisper_init':
        return null;
      case 'parakeet_has_available_models':
        return speechModel('parakeet') === 'ready';
      case 'whisper_has_available_models':
        return speechModel('localWhisper') === 'ready';
      case 'parakeet_get_available_models':
      case 'whisper_get_available_models': {
        const model = speechModel(cmd === 'parakeet_get_available_models' ? 'parakeet' : 'localWhisper');
        const status = model === 'ready' ? 'Available' : model === 'downloading' ? { Downloading: { progress: 40 } } : 'Missing';
        return [{ name: 'the-model', status }];
      }
      case 'authorize_recording_start': {
        const ticket = `consent-ticket-${++ticketCount}`;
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
      case 'api_get_current_workspace_id':
        return 'workspace-local';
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
        const token = `completion-token-${++tokenCount}`;
        completions.push({ token, folder: String(args.folderPath), persisted: false, meetingId: null });
        return { completionToken: token, folderPath: args.folderPath };
      }
      case 'api_save_meeting_summary_language':
      case 'api_save_meeting_detected_summary_language':
        return languageReply(cmd, args);
      case 'api_detect_transcript_summary_language':
        return { language: null, reason: 'empty' };
      case 'api_get_redaction_config':
        return redaction;
      case 'api_set_redaction_config':
        redaction = args.config;
        return null;
      // A workspace that has learned nothing yet, with the back end's default policy.
      case 'api_get_learning_config':
        return { enabled: true, autoActivate: true, autoActivateMinSupport: 3, llmMinerEnabled: false };
      case 'api_set_learning_config':
        return null;
      case 'api_list_learned_rules':
        return [];
      case 'api_get_learning_stats': {
        const none = { reviewed: 0, accepted_as_written: 0, mean_burden: null };
        return { corrections_recorded: 0, rules_active: 0, rules_proposed: 0, burden: { overall: none, recent: null, earlier: null } };
      }
      case 'api_get_open_action_items':
        return options.openActionItems ?? [];
      case 'api_list_approved_action_items': {
        const all = options.approvedActionItems ?? [];
        const limit = Math.min(Math.max(Number(args.limit ?? 100), 1), 200);
        const offset = Number(args.offset ?? 0);
        const items = all.slice(offset, offset + limit);
        const hasMore = offset + limit < all.length;
        return { items, hasMore, nextOffset: hasMore ? offset + limit : 0 };
      }
      case 'plugin:path|resolve_directory':
        return '/home/user/.local/share/pelko';
      case 'api_get_transcript_config':
      case 'api_get_model_config':
      case 'get_recording_preferences':
      case 'set_language_preference':
        return null;
      case 'get_notification_settings':
        // The back end's defaults: both recording reminders off.
        return { notification_preferences: { show_recording_started: false, show_recording_stopped: false } };
      case 'get_database_directory':
        return '/home/user/.local/share/pelko';
      case 'whisper_get_models_directory':
        return '/home/user/.local/share/pelko/models';
      case 'get_default_recordings_folder_path':
        return '/home/user/Music/pelko-recordings';
      case 'request_notification_permission':
        // A desktop whose notification service answers.
        return true;
      case 'set_notification_consent':
      case 'set_notification_settings':
      case 'open_recordings_folder':
      case 'disable_analytics':
      case 'track_analytics_enabled':
      case 'track_analytics_transparency_viewed':
        return null;
      case 'init_analytics':
      case 'identify_user':
      case 'track_event':
      case 'end_analytics_session':
      case 'track_user_first_launch':
      case 'track_daily_active_user':
      case 'track_meeting_deleted':
      case 'track_feature_used':
        return null;
      case 'start_analytics_session':
        return 'session_00000000-0000-4000-8000-000000000000';
      case 'plugin:updater|check':
        return null;
      case 'plugin:updater|download_and_install':
        return new Promise((resolve) => updateDownloads.push(resolve));
      case 'plugin:process|restart':
        return null;
      case 'plugin:app|version':
        return '1.1.0';
      case 'plugin:event|emit':
        dispatch(args.event as string, args.payload);
        return null;
      case 'plugin:store|load': {
        const path = args.path as string;
        files[path] ??= {};
        const defaults = ((args.options as Record<string, unknown>)?.defaults ?? {}) as Record<string, unknown>;
        const rid = nextId++;
        stores.set(rid, { path, values: { ...defaults, ...files[path] } });
        return rid;
      }
      case 'plugin:store|get': {
        const store = stores.get(args.rid as number);
        if (!store) throw `store handle ${args.rid} is not open`;
        return store.values[args.key as string] ?? null;
      }
      case 'plugin:store|set': {
        const store = stores.get(args.rid as number);
        if (!store) throw `store handle ${args.rid} is not open`;
        store.values[args.key as string] = args.value;
        return null;
      }
      case 'plugin:store|save': {
        const store = stores.get(args.rid as number);
        if (!store) throw `store handle ${args.rid} is not open`;
        files[store.path] = { ...store.values };
        return null;
      }
      default:
        throw `The fake bridge has no answer for ${cmd}: give it one in the test's replies`;
    }
  };

  const bridge = {
    invoke(cmd: string, args?: Record<string, unknown>) {
      const a = args ?? {};
      calls.push({ cmd, args: JSON.parse(JSON.stringify(a)) });
      const delay = cmd === 'api_search_evidence' ? (options.searchDelayMs?.[String(a.query)] ?? 0) : 0;
      return new Promise((resolve, reject) => {
        const settle = () => {
          try {
            resolve(answer(cmd, a));
          } catch (e) {
            reject(e);
          }
        };
        // Without a delay the reply comes in a later task of its own, as over
        // the real bridge, but without a timer: a test's fake clock holds back
        // only the delays it asked for.
        const heldBack = held.get(cmd);
        if (heldBack && heldBack.count > 0) {
          heldBack.count -= 1;
          heldBack.replies.push(settle);
        } else if (delay > 0) setTimeout(settle, delay);
        else {
          const channel = new MessageChannel();
          channel.port1.onmessage = settle;
          channel.port2.postMessage(null);
        }
      });
    },
    listen(event: string, handler: (e: unknown) => void) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(() => listeners.delete(id));
    },
    emit(event: string, payload: unknown) {
      return bridge.invoke('plugin:event|emit', { event, payload: payload ?? null });
    },
    // The shell's media server: here the page tests' own server (server.ts),
    // where every recording is one second of silence.
    mediaUrl(path: string) {
      return location.origin + '/__fake-media/' + encodeURIComponent(String(path));
    },
  };
  Object.defineProperty(window, '__PELKO__', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__FAKE_BRIDGE__', {
    value: {
      calls,
      /** Delivers a back-end event to the page's listeners. */
      emit: dispatch,
      /** Changes the back end's state, as another actor would. */
      set: (changes: Partial<typeof state>) => Object.assign(state, changes),
      listenerCount: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
      /** Holds back the replies of the next `count` calls of a command; each is answered when released. */
      hold: (cmd: string, count = 1) => held.set(cmd, { count, replies: [] }),
      /** Answers the held calls of a command, in order, from the back end's state at this moment. */
      release: (cmd: string) => {
        const heldBack = held.get(cmd);
        held.delete(cmd);
        for (const settle of heldBack?.replies ?? []) settle();
      },
      /** Makes the next `times` calls of a command fail with the text. */
      failNext: (cmd: string, times: number, error: string) => {
        failures[cmd] = { times, error };
      },
      /** A stop from the tray: the back end stops and saves its files, then reports the stop complete. */
      trayStop: () => {
        state.recording = false;
        state.paused = false;
        issueCompletion();
        setTimeout(() => dispatch('recording-stop-complete', true), 0);
      },
      /** The completions the back end still holds, and the saved meetings. */
      completions: () => completions.map((c) => ({ ...c })),
      savedMeetings: () => meetings.map((m) => ({ ...m })),
      /** The saved content of an interface store file. */
      storeFile: (path: string) => files[path] ?? null,
      /** Ends the running installer downloads successfully. */
      finishUpdateDownload: () => updateDownloads.splice(0).forEach((resolve) => resolve(null)),
    },
  });
}

/** The script to add to the page before its own (page.addInitScript). */
export function fakeBridgeScript(options: FakeBridgeOptions = {}): string {
  const contract: Contract = {
    commands: COMMANDS,
    windowCommands: WINDOW_COMMANDS,
    storeFiles: WINDOW_SCOPES['plugin:store|load'].path,
    linkHosts: EXTERNAL_LINK_HOSTS,
  };
  return `(${installFakeBridge.toString()})(${JSON.stringify(options)}, ${JSON.stringify(contract)}, ${externalLinkRefusal.toString()});`;
}
