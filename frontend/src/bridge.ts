// The only module that touches the native bridge of the desktop shell. The shell
// injects `window.__PELKO__` (invoke, listen, emit) into every page of the
// application's origin before its scripts run; outside the shell (a plain
// browser) it is absent and every call here rejects.
//
// Commands are called by name with one object of named arguments; a call
// resolves with the JSON reply or rejects with the back end's error text.
// Framework commands are named "plugin:<group>|<command>" and are limited by the
// window's access list. The names come from the back end: the build writes the
// dispatch table's names and the window's access list as "@pelko/contract", so
// a name the back end does not answer does not type-check.
//
// Recordings are played from the shell's loopback media server (the web view's
// media player cannot read the application's own URL schemes): `mediaUrl`
// turns a recording's path into its address there.

import { WINDOW_SCOPES, type CommandName, type WindowCommandName } from '@pelko/contract';

/** A name the back end answers: a command of its dispatch table or a framework command of the window. */
export type Command = CommandName | WindowCommandName;

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent<unknown>) => void): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  /** The address of a file for an audio or video element; null without a media server. */
  mediaUrl(path: string): string | null;
}

declare global {
  interface Window {
    __PELKO__?: NativeBridge;
  }
}

export const NOT_IN_SHELL = 'Not running inside the Pelko desktop shell';

function native(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PELKO__;
}

/** True when the page runs inside the desktop shell (the bridge is present). */
export function isInDesktopShell(): boolean {
  return native() !== undefined;
}

/** The error of a failed call as text (the back end rejects with plain text). */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** Calls a command of the back end. Rejects with the error text. */
export async function invoke<T = unknown>(cmd: Command, args?: Record<string, unknown>): Promise<T> {
  const bridge = native();
  if (!bridge) throw NOT_IN_SHELL;
  try {
    return (await bridge.invoke(cmd, args ?? {})) as T;
  } catch (error) {
    throw errorText(error);
  }
}

/** Listens to a back-end event; resolves with the function that stops listening. */
export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const bridge = native();
  if (!bridge) throw NOT_IN_SHELL;
  return bridge.listen(event, callback as (event: BridgeEvent<unknown>) => void);
}

/**
 * Listens for the lifetime of a component: returns a cleanup that releases the
 * listener, also when the registration resolves only after the cleanup ran.
 * A registration that fails is ignored (the feature it serves stays inactive).
 */
export function listenWhileMounted<T = unknown>(event: string, callback: EventCallback<T>): () => void {
  let released = false;
  let unlisten: UnlistenFn | undefined;
  listen<T>(event, (e) => {
    if (!released) callback(e);
  }).then(
    (fn) => {
      if (released) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    released = true;
    unlisten?.();
  };
}

/** Sends an interface event (heard by the page's listeners and the back end). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = native();
  if (!bridge) throw NOT_IN_SHELL;
  try {
    await bridge.emit(event, payload ?? null);
  } catch (error) {
    throw errorText(error);
  }
}

// --- Recordings --------------------------------------------------------------

/**
 * The address an audio or video element loads the file at `path` from, or null
 * outside the shell (or when the shell could not start its media server). Only
 * files inside the recordings folders are served.
 */
export function mediaUrl(path: string): string | null {
  return native()?.mediaUrl(path) ?? null;
}

/** The address of a meeting's recording: `audio.mp4` in its folder. */
export function recordingAudioUrl(folderPath: string): string | null {
  const folder = folderPath.replace(/\/+$/, '');
  return folder ? mediaUrl(`${folder}/audio.mp4`) : null;
}

// --- Framework services ------------------------------------------------------

/** The application's version ("1.1.0"). */
export function getAppVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** Folders the path service resolves; the application data folder is the one the pages need. */
export function resolveDirectory(directory: 'appData'): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory });
}

/** Restarts the application (after an update is installed). */
export function relaunch(): Promise<void> {
  return invoke<void>('plugin:process|restart');
}

/**
 * A newer release the updater found in the feed. The back end keeps the
 * release under `rid` until it is installed or the page goes away.
 */
export interface UpdateMetadata {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

/** What the updater reports while it downloads an installer, as the event `UPDATE_DOWNLOAD_EVENT`. */
export type UpdateDownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number | null } }
  | { event: 'Finished'; data?: unknown };

export const UPDATE_DOWNLOAD_EVENT = 'updater://download-progress';

/** Reads the release feed: the newer release, or null when the running version is the latest. */
export function checkForUpdate(): Promise<UpdateMetadata | null> {
  return invoke<UpdateMetadata | null>('plugin:updater|check');
}

/**
 * Downloads the release `rid` names, verifies its signature and installs it;
 * progress arrives meanwhile as `UPDATE_DOWNLOAD_EVENT`.
 */
export function downloadAndInstallUpdate(args: { rid: number } & Record<string, unknown>): Promise<void> {
  return invoke<void>('plugin:updater|download_and_install', args);
}

// --- Key-value store files of the interface ------------------------------------

/** The interface's own store files; the shell refuses any other name. */
export const STORE_FILES = WINDOW_SCOPES['plugin:store|load'].path;
export type StoreFile = (typeof STORE_FILES)[number];

export interface StoreOptions {
  defaults?: Record<string, unknown>;
  /** Save after every change (default true). */
  autoSave?: boolean;
}

/** An open store file of the interface. */
export class Store {
  private constructor(
    readonly path: StoreFile,
    private readonly rid: number,
  ) {}

  static async load(path: StoreFile, options: StoreOptions = {}): Promise<Store> {
    if (!(STORE_FILES as readonly string[]).includes(path)) throw `Unknown store file ${String(path)}`;
    const rid = await invoke<number>('plugin:store|load', { path, options: { ...options } });
    return new Store(path, rid);
  }

  /** The stored value, or undefined when the key is absent. */
  async get<T>(key: string): Promise<T | undefined> {
    const value = await invoke<T | null>('plugin:store|get', { rid: this.rid, key });
    return value === null ? undefined : value;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke<void>('plugin:store|set', { rid: this.rid, key, value });
  }

  delete(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|delete', { rid: this.rid, key });
  }

  save(): Promise<void> {
    return invoke<void>('plugin:store|save', { rid: this.rid });
  }
}
