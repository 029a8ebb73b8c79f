// Always mounted by the shell: a stop from the tray ends with
// "recording-stop-complete", and its recording is saved whatever page is open.
import { useEffect, useRef, type ReactNode } from 'react';
import { isInDesktopShell, listenWhileMounted } from '../../bridge';
import { useRecordingStop } from './useRecordingStop';

const ignore = () => {};

export function RecordingStopBridge({ children }: { children?: ReactNode }) {
  const { handleRecordingStop } = useRecordingStop(ignore, ignore);
  const latest = useRef(handleRecordingStop);
  latest.current = handleRecordingStop;

  useEffect(() => {
    if (!isInDesktopShell()) return;
    return listenWhileMounted<boolean>('recording-stop-complete', (event) => void latest.current(event.payload === true));
  }, []);

  return <>{children}</>;
}
