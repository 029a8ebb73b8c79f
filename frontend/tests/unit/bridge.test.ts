import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  invoke,
  isInDesktopShell,
  listenWhileMounted,
  mediaUrl,
  NOT_IN_SHELL,
  recordingAudioUrl,
  Store,
  STORE_FILES,
  emit,
} from '../../src/bridge';

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

function installBridge(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let release: (() => void) | undefined;
  const registration = new Promise<() => void>((resolve) => (release = () => resolve(() => (unlistened += 1))));
  let unlistened = 0;
  const handlers: Handler[] = [];
  window.__PELKO__ = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args: args ?? {} });
      return answer(cmd, args ?? {});
    },
    listen: (_event, handler) => {
      handlers.push(handler);
      return registration;
    },
    emit: (event, payload) => {
      calls.push({ cmd: 'plugin:event|emit', args: { event, payload } });
      return Promise.resolve(null);
    },
    mediaUrl: (path) => 'http://127.0.0.1:4000/t0k3n/' + encodeURIComponent(path),
  };
  return { calls, handlers, resolveRegistration: () => release?.(), unlistened: () => unlistened };
}

afterEach(() => {
  delete window.__PELKO__;
});

describe('recording addresses', () => {
  it('are absent outside the desktop shell', () => {
    expect(mediaUrl('/home/u/Music/pelko-recordings/m/audio.mp4')).toBeNull();
    expect(recordingAudioUrl('/home/u/Music/pelko-recordings/m')).toBeNull();
  });

  it.each([
    ['/home/u/Music/pelko-recordings/Meeting 1', '%2Fhome%2Fu%2FMusic%2Fpelko-recordings%2FMeeting%201%2Faudio.mp4'],
    ['/home/u/Music/pelko-recordings/Meeting 1/', '%2Fhome%2Fu%2FMusic%2Fpelko-recordings%2FMeeting%201%2Faudio.mp4'],
    ['/r/a#b?c', '%2Fr%2Fa%23b%3Fc%2Faudio.mp4'],
  ])('name audio.mp4 in the folder %s through the media server', (folder, encoded) => {
    installBridge(async () => null);
    expect(recordingAudioUrl(folder)).toBe('http://127.0.0.1:4000/t0k3n/' + encoded);
  });

  it('are absent for a meeting without a folder', () => {
    installBridge(async () => null);
    expect(recordingAudioUrl('')).toBeNull();
  });
});

describe('commands', () => {
  it('are refused outside the desktop shell', async () => {
    expect(isInDesktopShell()).toBe(false);
    await expect(invoke('api_get_meetings')).rejects.toBe(NOT_IN_SHELL);
    await expect(emit('model-config-updated')).rejects.toBe(NOT_IN_SHELL);
  });

  it('send the name with an arguments object and resolve with the reply', async () => {
    const bridge = installBridge(async (cmd) => (cmd === 'check_first_launch' ? true : null));
    expect(isInDesktopShell()).toBe(true);
    await expect(invoke('check_first_launch')).resolves.toBe(true);
    await invoke('api_get_meeting', { meetingId: 'm1' });
    expect(bridge.calls).toEqual([
      { cmd: 'check_first_launch', args: {} },
      { cmd: 'api_get_meeting', args: { meetingId: 'm1' } },
    ]);
  });

  it.each([
    ['a text', 'Meeting not found', 'Meeting not found'],
    ['an Error', new Error('IPC failed'), 'IPC failed'],
    ['an object', { code: 7 }, '{"code":7}'],
  ])('reject with the error as text when the back end rejects with %s', async (_kind, error, text) => {
    installBridge(() => Promise.reject(error));
    await expect(invoke('api_get_meeting')).rejects.toBe(text);
  });
});

describe('listenWhileMounted', () => {
  it('releases a registration that resolves after the component is gone', async () => {
    const bridge = installBridge(async () => null);
    const heard: unknown[] = [];
    const cleanup = listenWhileMounted('recording-stop-complete', (e) => heard.push(e.payload));
    cleanup();
    bridge.resolveRegistration();
    await vi.waitFor(() => expect(bridge.unlistened()).toBe(1));
    bridge.handlers[0]({ event: 'recording-stop-complete', id: 1, payload: true });
    expect(heard).toEqual([]);
  });

  it('passes payloads through while mounted and stops on cleanup', async () => {
    const bridge = installBridge(async () => null);
    const heard: unknown[] = [];
    const cleanup = listenWhileMounted('recording-stop-complete', (e) => heard.push(e.payload));
    bridge.resolveRegistration();
    bridge.handlers[0]({ event: 'recording-stop-complete', id: 1, payload: false });
    cleanup();
    await vi.waitFor(() => expect(bridge.unlistened()).toBe(1));
    expect(heard).toEqual([false]);
  });

  it('ignores a registration that fails', async () => {
    window.__PELKO__ = {
      invoke: async () => null,
      listen: () => Promise.reject('Command plugin:event|listen not allowed by ACL'),
      emit: async () => null,
      mediaUrl: () => null,
    };
    const cleanup = listenWhileMounted('x', () => {});
    await Promise.resolve();
    expect(cleanup).not.toThrow();
  });
});

describe('Store', () => {
  it('opens only the interface store files', async () => {
    const bridge = installBridge(async () => 1);
    expect(STORE_FILES).toEqual(['analytics.json', 'preferences.json', 'recording-consent.json']);
    // @ts-expect-error: a name outside the list does not type-check either
    await expect(Store.load('onboarding-status.json')).rejects.toBe('Unknown store file onboarding-status.json');
    expect(bridge.calls).toEqual([]);
  });

  it('addresses the opened file by its handle and reads absent keys as undefined', async () => {
    const values: Record<string, unknown> = { show_recording_notification: false };
    const bridge = installBridge(async (cmd, args) => {
      if (cmd === 'plugin:store|load') return 4;
      if (cmd === 'plugin:store|get') return (args.key as string) in values ? values[args.key as string] : null;
      return null;
    });
    const store = await Store.load('preferences.json', { autoSave: false, defaults: { a: 1 } });
    await expect(store.get('show_recording_notification')).resolves.toBe(false);
    await expect(store.get('missing')).resolves.toBeUndefined();
    await store.set('k', true);
    await store.save();
    expect(bridge.calls).toEqual([
      { cmd: 'plugin:store|load', args: { path: 'preferences.json', options: { autoSave: false, defaults: { a: 1 } } } },
      { cmd: 'plugin:store|get', args: { rid: 4, key: 'show_recording_notification' } },
      { cmd: 'plugin:store|get', args: { rid: 4, key: 'missing' } },
      { cmd: 'plugin:store|set', args: { rid: 4, key: 'k', value: true } },
      { cmd: 'plugin:store|save', args: { rid: 4 } },
    ]);
  });
});
