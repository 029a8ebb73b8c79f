// A part the first screen does not need, mounted (and its script loaded) the
// first time it is wanted and kept mounted afterwards, so that closing it
// still animates and opening it again costs nothing.
import { Suspense, useState, type ReactNode } from 'react';

export function OnFirstUse({ when, children }: { when: boolean; children: ReactNode }) {
  const [used, setUsed] = useState(when);
  if (when && !used) setUsed(true);
  if (!used && !when) return null;
  return <Suspense fallback={null}>{children}</Suspense>;
}
