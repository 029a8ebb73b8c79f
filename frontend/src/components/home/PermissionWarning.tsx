// Says which audio source the back end cannot find, and checks again on request.
import { AlertTriangle, RefreshCw } from 'lucide-react';

export function permissionWarningTitle(hasMicrophone: boolean, hasSystemAudio: boolean): string | null {
  if (!hasMicrophone && !hasSystemAudio) return 'Permissions Required';
  if (!hasMicrophone) return 'Microphone Permission Required';
  if (!hasSystemAudio) return 'System Audio Permission Required';
  return null;
}

export function PermissionWarning({
  hasMicrophone,
  hasSystemAudio,
  isChecking,
  onRecheck,
}: {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  isChecking: boolean;
  onRecheck: () => void;
}) {
  const title = permissionWarningTitle(hasMicrophone, hasSystemAudio);
  if (!title) return null;
  return (
    <section
      aria-label={title}
      className="rounded-lg border border-amber-300 bg-amber-50 p-4 text-sm text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100"
    >
      <div className="flex items-start gap-3">
        <AlertTriangle aria-hidden className="mt-0.5 size-5 shrink-0" />
        <div className="min-w-0 flex-1 space-y-2">
          <h2 className="font-semibold">{title}</h2>
          {!hasMicrophone && (
            <>
              <p>Pelko needs access to your microphone to record meetings. No microphone devices were detected.</p>
              <p>Please check:</p>
              <ul className="list-disc pl-5">
                <li>Your microphone is connected and powered on</li>
                <li>Microphone permission is granted in System Settings</li>
                <li>No other app is exclusively using the microphone</li>
              </ul>
            </>
          )}
          {!hasSystemAudio && (
            <p>
              {hasMicrophone
                ? "System audio capture is not available. You can still record with your microphone, but computer audio won't be captured."
                : 'System audio capture is also not available.'}
            </p>
          )}
        </div>
        <button
          type="button"
          onClick={onRecheck}
          disabled={isChecking}
          className="flex items-center gap-1.5 rounded-md border border-amber-400 px-3 py-1.5 font-medium hover:bg-amber-100 focus-visible:outline-2 focus-visible:outline-ring disabled:opacity-60 dark:border-amber-600 dark:hover:bg-amber-900"
        >
          <RefreshCw aria-hidden className={`size-4 ${isChecking ? 'animate-spin' : ''}`} />
          Recheck
        </button>
      </div>
    </section>
  );
}
