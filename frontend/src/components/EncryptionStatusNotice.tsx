import { useEffect, useState } from 'react';
import { isInDesktopShell } from '../bridge';
import { DatabaseService } from '../services/database';

type Status = 'unknown' | 'encrypted' | 'unencrypted';

export const ENCRYPTION_RETRY_MS = 3000;

/** The amber notice shown while the database runs without at-rest encryption. */
export function EncryptionStatusNotice() {
  const [status, setStatus] = useState<Status>('unknown');

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const ask = (again: boolean) => {
      DatabaseService.getDbEncryptionStatus().then(
        (reply) => {
          // Only a reply that says so means unencrypted; an empty one tells nothing.
          if (!live) return;
          if (reply?.encrypted === true) setStatus('encrypted');
          else if (reply?.encrypted === false) setStatus('unencrypted');
          else setStatus('unknown');
        },
        () => {
          if (!live) return;
          setStatus('unknown');
          if (again) retry = setTimeout(() => ask(false), ENCRYPTION_RETRY_MS);
        },
      );
    };
    ask(true);
    return () => {
      live = false;
      if (retry !== undefined) clearTimeout(retry);
    };
  }, []);

  if (status !== 'unencrypted') return null;
  return (
    <div
      role="alert"
      aria-live="polite"
      data-testid="encryption-notice"
      className="m-4 mb-0 flex gap-3 rounded-lg border border-amber-300 bg-amber-50 p-4 text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100"
    >
      <svg aria-hidden="true" viewBox="0 0 24 24" className="mt-0.5 h-5 w-5 shrink-0" fill="none" stroke="currentColor" strokeWidth="2">
        <path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
        <path d="M12 9v4M12 17h.01" />
      </svg>
      <div>
        <p className="font-medium">Local data is currently stored unencrypted</p>
        <p className="text-sm">
          The encryption key is unavailable, so Pelko saved your local data without at-rest encryption. Pelko will
          re-encrypt it automatically on the next launch once your OS keychain is available.
        </p>
      </div>
    </div>
  );
}
