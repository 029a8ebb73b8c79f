import { useEffect, useState } from 'react';
import { getAppVersion, isInDesktopShell } from '../bridge';

/** The version built into the interface, shown until the application answers. */
export const BUILT_IN_VERSION = '1.1.0';

/** The running application's version: the built-in one until the back end has said. */
export function useAppVersion(): string {
  const [version, setVersion] = useState(BUILT_IN_VERSION);
  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    getAppVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}
