// The page-side half of the desktop shell's bridge. The shell injects this
// script, with the two values below filled in, into the top frame of every
// page of its own origin before the page's scripts run; it defines
// `window.__PELKO__` (invoke, listen, emit, mediaUrl), which src/bridge.ts
// wraps for the pages.
//
// Every message carries the key of this page load, held only in this closure:
// no property of the page or of another frame exposes it, and frames inside
// the page get no bridge at all, so their own messages are refused. A frame
// of the page's origin (about:blank, srcdoc) can still reach this object
// through `parent` and call it in the top frame's name; the interface has no
// frames and its policy lets none load, so while the page holds any frame the
// bridge answers nothing: no command, no listener, no media address, no event.

// Filled in by the shell for each page load, as string literals in place of
// the two names: the page's key, and the base address of the media server (''
// when there is none). Names, not literals, so that no compiler can fold a
// value it would only guess.
declare const __PELKO_PAGE_KEY__: string;
declare const __PELKO_MEDIA_BASE__: string;
const key = __PELKO_PAGE_KEY__;
const mediaBase = __PELKO_MEDIA_BASE__;

interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
}
type Handler = (event: BridgeEvent) => void;

interface Channel {
  postMessage(message: string): Promise<string>;
}

interface Reply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pelko?: Channel } };
  }
}

// Events that found no listener are kept for a while and handed to the first
// listener of their name, so a page that is still starting misses nothing.
const BACKLOG_LIMIT = 64;
const BACKLOG_MS = 30000;

function install(): void {
  if ((window as { __PELKO__?: unknown }).__PELKO__) return;
  const channel = window.webkit?.messageHandlers?.pelko;
  const listeners = new Map<number, { event: string; handler: Handler }>();
  const backlog: { event: string; payload: unknown; time: number }[] = [];
  let nextId = 1;

  // window.length counts the frames of this document; any frame nested
  // deeper sits inside one of them.
  const framed = () => window.length > 0;
  const FRAMED = 'commands are not answered while the page holds a frame';

  const invoke = (cmd: unknown, args?: unknown): Promise<unknown> => {
    if (framed()) return Promise.reject(FRAMED);
    if (!channel) return Promise.reject('the IPC channel is not available');
    let message: string;
    try {
      // The arguments travel as JSON text of their own: the native side reads
      // that text with its strict reader, not a value already parsed with the message.
      const text = JSON.stringify(args === undefined || args === null ? {} : args);
      message = JSON.stringify({ cmd: String(cmd), args: text, key });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply) as Reply;
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };

  const listen = (event: unknown, handler: Handler): Promise<() => void> => {
    if (framed()) return Promise.reject(FRAMED);
    const id = nextId++;
    const name = String(event);
    listeners.set(id, { event: name, handler });
    const now = Date.now();
    const missed: typeof backlog = [];
    for (let i = backlog.length - 1; i >= 0; i--) {
      const e = backlog[i];
      if (now - e.time > BACKLOG_MS) {
        backlog.splice(i, 1);
        continue;
      }
      if (e.event === name) {
        missed.unshift(e);
        backlog.splice(i, 1);
      }
    }
    if (missed.length) {
      setTimeout(() => {
        for (const e of missed) {
          if (!listeners.has(id)) return;
          try {
            handler({ event: name, id, payload: e.payload });
          } catch (err) {
            console.error(err);
          }
        }
      }, 0);
    }
    return Promise.resolve(() => {
      listeners.delete(id);
    });
  };

  const emit = (event: unknown, payload?: unknown) =>
    invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });

  const dispatch = (event: string, payload: unknown) => {
    // A frame could otherwise hand the page's listeners events of its own.
    if (framed()) return;
    let heard = false;
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      heard = true;
      try {
        l.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
    if (!heard) {
      backlog.push({ event, payload, time: Date.now() });
      if (backlog.length > BACKLOG_LIMIT) backlog.shift();
    }
  };

  // Recordings play from the loopback media server: the web view's media
  // player cannot read the application's own URL schemes.
  const mediaUrl = (path: unknown) =>
    mediaBase && !framed() ? mediaBase + encodeURIComponent(String(path)) : null;

  Object.defineProperty(window, '__PELKO__', {
    value: Object.freeze({ invoke, listen, emit, mediaUrl, __dispatch: dispatch }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}

install();

export {};
