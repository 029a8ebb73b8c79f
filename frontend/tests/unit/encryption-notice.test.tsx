import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EncryptionStatusNotice, ENCRYPTION_RETRY_MS } from '../../src/components/EncryptionStatusNotice';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;

function withReplies(replies: (() => Promise<unknown>)[]) {
  const calls: string[] = [];
  window.__PELKO__ = {
    invoke: (cmd) => {
      calls.push(cmd);
      const next = replies.shift();
      return next ? next() : Promise.reject('no more replies');
    },
    listen: async () => () => {},
    emit: async () => null,
    mediaUrl: () => null,
  };
  return calls;
}

async function mount() {
  await act(async () => root.render(<EncryptionStatusNotice />));
}

beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
  delete window.__PELKO__;
});

const notice = () => host.querySelector('[role="alert"]');
const notManaged = () =>
  Promise.reject(
    'state not managed for field `state` on command `get_db_encryption_status`. You must call `.manage()` before using this command',
  );

describe('EncryptionStatusNotice', () => {
  it.each([
    ['an unencrypted database', [() => Promise.resolve({ encrypted: false })], true, 1],
    ['an encrypted database', [() => Promise.resolve({ encrypted: true })], false, 1],
    ['a null reply', [() => Promise.resolve(null)], false, 1],
    ['a reply without the flag', [() => Promise.resolve({})], false, 1],
    ['a failure, then an encrypted reply', [notManaged, () => Promise.resolve({ encrypted: true })], false, 2],
    ['a failure, then an unencrypted reply', [notManaged, () => Promise.resolve({ encrypted: false })], true, 2],
    ['two failures (no third try)', [notManaged, notManaged, () => Promise.resolve({ encrypted: false })], false, 2],
  ])('with %s', async (_name, replies, shown, expectedCalls) => {
    const calls = withReplies([...replies]);
    await mount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ENCRYPTION_RETRY_MS * 3);
    });
    expect(calls).toEqual(Array(expectedCalls).fill('get_db_encryption_status'));
    expect(Boolean(notice())).toBe(shown);
    if (shown) expect(notice()!.textContent).toContain('Local data is currently stored unencrypted');
  });

  it('drops the retry when it is gone before the retry is due', async () => {
    const calls = withReplies([notManaged, () => Promise.resolve({ encrypted: false })]);
    await mount();
    act(() => root.unmount());
    root = createRoot(host);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ENCRYPTION_RETRY_MS * 2);
    });
    expect(calls).toEqual(['get_db_encryption_status']);
  });

  it('asks nothing outside the desktop shell', async () => {
    await mount();
    expect(notice()).toBeNull();
  });
});
