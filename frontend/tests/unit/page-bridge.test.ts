// The bridge's page script as the build made it (page-bridge.js), run the way
// the shell runs it: with this page's key and the media server's address in
// place of its two names, against a window whose message channel is played
// here. What the compiler made of the source is what is checked.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

type Handler = (e: { event: string; id: number; payload: unknown }) => void;
interface Bridge {
  invoke(cmd: unknown, args?: unknown): Promise<unknown>;
  listen(event: unknown, handler: Handler): Promise<() => void>;
  emit(event: unknown, payload?: unknown): Promise<unknown>;
  mediaUrl(path: unknown): string | null;
  __dispatch(event: string, payload: unknown): void;
}
interface FakeWindow {
  webkit?: { messageHandlers: { pelko: { postMessage(message: string): Promise<string> } } };
  __PELKO__?: Bridge;
}

function builtScript(): string {
  const dir = process.env.PELKO_PAGE_BRIDGE_DIR;
  if (!dir) throw new Error('PELKO_PAGE_BRIDGE_DIR is not set: the build runs these tests after building the bridge');
  return readFileSync(join(dir, 'page-bridge.js'), 'utf8');
}

// Runs the script with the two names bound to the page's values, as the
// shell's string literals bind them.
function load(window: FakeWindow, key: string, mediaBase: string): Bridge {
  new Function('window', '__PELKO_PAGE_KEY__', '__PELKO_MEDIA_BASE__', builtScript())(window, key, mediaBase);
  return window.__PELKO__!;
}

function withChannel(reply: (message: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = [];
  const window: FakeWindow = {
    webkit: {
      messageHandlers: {
        pelko: {
          postMessage: (text: string) => {
            const message = JSON.parse(text) as Record<string, unknown>;
            sent.push(message);
            return Promise.resolve(JSON.stringify(reply(message)));
          },
        },
      },
    },
  };
  return { window, sent };
}

describe('the page bridge as built', () => {
  // The arguments travel as JSON text of their own, which the native side reads strictly.
  it('sends every call with its arguments as JSON text and the page key, and answers with the reply', async () => {
    const { window, sent } = withChannel((m) =>
      m.cmd === 'fails'
        ? { ok: false, error: 'Command fails not found' }
        : { ok: true, value: { echoed: JSON.parse(m.args as string) } },
    );
    const bridge = load(window, '00112233445566778899aabbccddeeff', '');
    await expect(bridge.invoke('api_get_meeting', { meetingId: 'm1' })).resolves.toEqual({
      echoed: { meetingId: 'm1' },
    });
    await expect(bridge.invoke('fails')).rejects.toBe('Command fails not found');
    await bridge.emit('model-config-updated');
    expect(sent).toEqual([
      { cmd: 'api_get_meeting', args: '{"meetingId":"m1"}', key: '00112233445566778899aabbccddeeff' },
      { cmd: 'fails', args: '{}', key: '00112233445566778899aabbccddeeff' },
      {
        cmd: 'plugin:event|emit',
        args: '{"event":"model-config-updated","payload":null}',
        key: '00112233445566778899aabbccddeeff',
      },
    ]);
  });

  it('gives a recording an address only when there is a media server', () => {
    expect(load({}, 'k', '').mediaUrl('/music/pelko-recordings/a b/audio.mp4')).toBeNull();
    expect(load({}, 'k', 'http://127.0.0.1:4000/t0k3n/').mediaUrl('/music/a b.mp4')).toBe(
      'http://127.0.0.1:4000/t0k3n/%2Fmusic%2Fa%20b.mp4',
    );
  });

  it('keeps events that came before their listener for it', async () => {
    const bridge = load(withChannel(() => ({ ok: true })).window, 'k', '');
    bridge.__dispatch('database-initialized', { at: 1 });
    const heard: unknown[] = [];
    const unlisten = await bridge.listen('database-initialized', (e) => heard.push(e.payload));
    await new Promise((done) => setTimeout(done, 0));
    bridge.__dispatch('database-initialized', { at: 2 });
    unlisten();
    bridge.__dispatch('database-initialized', { at: 3 });
    expect(heard).toEqual([{ at: 1 }, { at: 2 }]);
  });

  it('refuses calls without the channel and never replaces a bridge in place', async () => {
    const window: FakeWindow = {};
    const first = load(window, 'first', '');
    await expect(first.invoke('check_first_launch')).rejects.toBe('the IPC channel is not available');
    load(window, 'second', 'http://127.0.0.1:1/');
    expect(window.__PELKO__).toBe(first);
    expect(Object.isFrozen(first)).toBe(true);
  });
});
