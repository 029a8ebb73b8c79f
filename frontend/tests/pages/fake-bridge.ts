// A stand-in for the desktop shell's bridge, installed in the page before its
// scripts run. It answers the back-end commands the pages call as the back end
// documents them, refuses framework commands outside the window's access list
// as the shell does, records every call and lets a test inject events. Which
// names exist comes from the back end itself (the contract the build writes
// from the dispatch table): a name the back end does not have is refused as
// the shell refuses it, whatever a test's replies say. The commands are
// answered by subsystem, one file each under fake-commands/, from one shared
// fake back end (fake-commands/world.ts).
import { COMMANDS, EXTERNAL_LINK_HOSTS, WINDOW_COMMANDS, WINDOW_SCOPES } from '@pelko/contract';
import { meetingCommands } from './fake-commands/meetings';
import { modelCommands } from './fake-commands/models';
import { recordingCommands } from './fake-commands/recording';
import { setupCommands } from './fake-commands/setup';
import { shellCommands } from './fake-commands/shell';
import { summaryCommands } from './fake-commands/summaries';
import type { Contract, FakeCommands, FakeWorld } from './fake-commands/world';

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

// Runs in the page; must not refer to anything outside itself but the
// subsystems' commands it is given.
function installFakeBridge(
  options: FakeBridgeOptions,
  contract: Contract,
  linkRefusal: (link: string, hosts: readonly string[]) => string | null,
  subsystems: readonly FakeCommands[],
) {
  const state = {
    firstLaunch: options.firstLaunch ?? false,
    databaseOpen: !(options.firstLaunch ?? false),
    encrypted: options.encrypted ?? true,
    recording: false,
    paused: false,
  };
  const failures: Record<string, { times: number; error: string }> = JSON.parse(JSON.stringify(options.failures ?? {}));
  const calls: RecordedCall[] = [];
  // Calls whose replies a test holds back until it releases them.
  const held = new Map<string, { count: number; replies: (() => void)[] }>();
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();

  const dispatch = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) {
      if (l.event === event) l.handler({ event, id, payload });
    }
  };
  const later = (event: string, payload: unknown) => setTimeout(() => dispatch(event, payload), 0);

  const world: FakeWorld = {
    options,
    contract,
    linkRefusal,
    unanswered: Symbol('unanswered'),
    state,
    completions: (options.completions ?? []).map((c) => ({ ...c })),
    tokenCount: 0,
    issueCompletion: () => {
      const token = `completion-token-${++world.tokenCount}`;
      const folder = options.recordingFolder ?? '/home/user/Music/pelko-recordings/Meeting 1';
      world.completions.push({ token, folder, persisted: false, meetingId: null });
      later('recording-stopped', {
        message: 'Recording stopped - frontend will save after all transcripts received',
        folder_path: folder,
        meeting_name: options.recordingName ?? null,
        completion_token: token,
        audio_problem: options.stopAudioProblem ?? null,
        audio_lost_seconds: 0,
      });
      return token;
    },
    interrupted: [...((options.interruptedRecordings ?? []) as { folderPath: string }[])],
    tickets: new Set<string>(),
    ticketCount: 0,
    dispatch,
    later,
    downloadedSpeech: new Set<string>(),
    builtinReady: new Set(options.builtinModelsReady ?? []),
    meetings: (options.meetings ?? []).map((m) => ({ ...m, segments: m.segments ?? [] })),
    redaction: options.redaction ?? { enabled: false, use_default_patterns: true, custom_terms: [] },
    files: {},
    stores: new Map(),
    nextId: 1,
    updateDownloads: [],
  };
  const { completions, files, meetings, updateDownloads } = world;
  if (options.analyticsStore) files['analytics.json'] = { ...options.analyticsStore };
  for (const [name, values] of Object.entries(options.storeFiles ?? {})) files[name] = { ...values };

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
    for (const commands of subsystems) {
      const reply = commands(world, cmd, args);
      if (reply !== world.unanswered) return reply;
    }
    throw `The fake bridge has no answer for ${cmd}: give it one in the test's replies`;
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
      const id = world.nextId++;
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
        world.issueCompletion();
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

/** Each subsystem's commands, asked in turn for a call's reply. */
const SUBSYSTEMS: readonly FakeCommands[] = [
  setupCommands,
  modelCommands,
  meetingCommands,
  summaryCommands,
  recordingCommands,
  shellCommands,
];

/** The script to add to the page before its own (page.addInitScript). */
export function fakeBridgeScript(options: FakeBridgeOptions = {}): string {
  const contract: Contract = {
    commands: COMMANDS,
    windowCommands: WINDOW_COMMANDS,
    storeFiles: WINDOW_SCOPES['plugin:store|load'].path,
    linkHosts: EXTERNAL_LINK_HOSTS,
  };
  return `(${installFakeBridge.toString()})(${JSON.stringify(options)}, ${JSON.stringify(contract)}, ${externalLinkRefusal.toString()}, [${SUBSYSTEMS.map((commands) => commands.toString()).join(', ')}]);`;
}
