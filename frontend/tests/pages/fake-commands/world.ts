// What the fake bridge's commands share in the page: the test's options, the
// back end's names and the fake back end's state. Each subsystem's commands
// are one function that is copied into the page as its text (fakeBridgeScript):
// it must not refer to anything outside itself but the world it is given, and
// its imports may be types only.
import type { FakeBridgeOptions, FakeCompletion, FakeMeeting } from '../fake-bridge';

/** The back end's names, as the contract lists them. */
export interface Contract {
  commands: readonly string[];
  windowCommands: readonly string[];
  storeFiles: readonly string[];
  linkHosts: readonly string[];
}

export interface FakeWorld {
  options: FakeBridgeOptions;
  contract: Contract;
  linkRefusal: (link: string, hosts: readonly string[]) => string | null;
  /** What a subsystem's commands answer for a name that is not theirs. */
  unanswered: symbol;
  state: { firstLaunch: boolean; databaseOpen: boolean; encrypted: boolean; recording: boolean; paused: boolean };
  /**
   * The back end's completion registry: every stop issues a token; a save with
   * it persists it (a retry answers the same meeting); acknowledging a
   * persisted one or abandoning one removes it.
   */
  completions: FakeCompletion[];
  /** The count of completion tokens issued; the next token carries the next number. */
  tokenCount: number;
  /** Issues the stopped recording's completion token and reports the stop. */
  issueCompletion: () => string;
  interrupted: { folderPath: string }[];
  /** The back end's consent tickets: each one issued by authorize_recording_start starts one recording. */
  tickets: Set<string>;
  ticketCount: number;
  /** Delivers a back-end event to the page's listeners now, or in a task of its own. */
  dispatch: (event: string, payload: unknown) => void;
  later: (event: string, payload: unknown) => void;
  /**
   * Models a download in this page brought: the fake's downloads report half
   * way, then their end, at once.
   */
  downloadedSpeech: Set<string>;
  builtinReady: Set<string>;
  meetings: (FakeMeeting & { segments: NonNullable<FakeMeeting['segments']> })[];
  redaction: unknown;
  /** The interface store files by name, and the stores open on them by handle. */
  files: Record<string, Record<string, unknown>>;
  stores: Map<number, { path: string; values: Record<string, unknown> }>;
  /** The next handle of a listener or a store. */
  nextId: number;
  /** Installer downloads still running: each ends when the test calls finishUpdateDownload. */
  updateDownloads: ((value: null) => void)[];
}

/** A subsystem's commands: the reply to a call, or `world.unanswered` for a name that is not theirs. */
export type FakeCommands = (world: FakeWorld, cmd: string, args: Record<string, unknown>) => unknown;
