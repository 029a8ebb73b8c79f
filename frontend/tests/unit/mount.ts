// A fresh element in the document and a React root on it for every test of a
// file (or of the describe block that calls it), unmounted and removed after
// the test together with any bridge stand-in the test installed.
import type { ReactNode } from 'react';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

export interface TestMount {
  host: HTMLElement;
  root: Root;
  render(node: ReactNode): Promise<void>;
}

export function mountEachTest(): TestMount {
  const mount = {
    render: (node: ReactNode) => act(async () => mount.root.render(node)),
  } as TestMount;
  beforeEach(() => {
    mount.host = document.createElement('div');
    document.body.appendChild(mount.host);
    mount.root = createRoot(mount.host);
  });
  afterEach(() => {
    act(() => mount.root.unmount());
    mount.host.remove();
    delete window.__PELKO__;
  });
  return mount;
}
