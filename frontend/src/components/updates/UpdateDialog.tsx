// The newer release's details, and its download and installation with
// progress. While the installer downloads, nothing closes the dialog: the
// download cannot be stopped halfway, and the application restarts after it.
import { useEffect, useRef, useState } from 'react';
import { Dialog } from 'radix-ui';
import { AlertCircle, Download, Loader2 } from 'lucide-react';
import { toast } from '../ui/toast';
import { relaunch, errorText } from '../../bridge';
import {
  checkUpdate,
  failureMessage,
  formatByteSize,
  nextProgress,
  NO_PROGRESS,
  releaseDateText,
  type DownloadProgress,
  type Update,
  type UpdateInfo,
} from '../../services/updates';
import { focusRing } from '../ui/styles';

const primaryButton = `rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:opacity-60 ${focusRing}`;
const outlineButton = `rounded-md border px-4 py-2 text-sm font-medium hover:bg-accent hover:text-accent-foreground ${focusRing}`;

export interface UpdateDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  updateInfo: UpdateInfo | null;
}

export function UpdateDialog({ open, onOpenChange, updateInfo }: UpdateDialogProps) {
  const [isDownloading, setIsDownloading] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [update, setUpdate] = useState<Update | null>(null);
  const available = updateInfo?.available === true;
  const shown = open && available;
  // Answers of a preparation that belongs to an earlier opening are dropped.
  const opening = useRef(0);

  useEffect(() => {
    const token = ++opening.current;
    setIsDownloading(false);
    setProgress(null);
    setError(null);
    setUpdate(null);
    if (!shown) return;
    // The release is asked for again, so that the one installed is the one the feed has now.
    checkUpdate().then(
      (found) => {
        if (token !== opening.current) return;
        if (found?.available) setUpdate(found);
        else setError('Update no longer available');
      },
      (failure) => {
        if (token !== opening.current) return;
        setError(`Failed to prepare update: ${failureMessage(failure) ?? 'Unknown error'}`);
      },
    );
  }, [shown]);

  if (!available) return null;

  const requestOpenChange = (next: boolean) => {
    if (isDownloading) return;
    onOpenChange(next);
  };

  const install = async () => {
    let target = update;
    if (!target) {
      try {
        const found = await checkUpdate();
        if (!found?.available) {
          setError('Update not available');
          return;
        }
        target = found;
        setUpdate(found);
      } catch (failure) {
        setError(`Failed to get update: ${failureMessage(failure) ?? 'Unknown error'}`);
        return;
      }
    }
    setIsDownloading(true);
    setError(null);
    setProgress(NO_PROGRESS);
    try {
      await target.downloadAndInstall((event) => setProgress((current) => nextProgress(current, event)));
    } catch (failure) {
      const message = failureMessage(failure);
      setError(message ?? 'Failed to download or install update');
      setIsDownloading(false);
      toast.error(`Update failed: ${message ?? 'Unknown error'}`);
      return;
    }
    toast.success('Update installed successfully. The app will restart...');
    setIsDownloading(false);
    onOpenChange(false);
    relaunch().catch((failure) => toast.error('Failed to restart Pelko', { description: errorText(failure) }));
  };

  const blockWhileDownloading = (e: Event) => {
    if (isDownloading) e.preventDefault();
  };

  let icon = <Download className="size-5 text-primary" aria-hidden />;
  let title = 'Update Available';
  let description = `A new version (${updateInfo.version}) is available`;
  if (isDownloading) {
    icon = <Loader2 className="size-5 animate-spin text-primary" aria-hidden />;
    title = 'Downloading Update';
    description = 'Downloading the latest version...';
  } else if (error) {
    icon = <AlertCircle className="size-5 text-red-700 dark:text-red-400" aria-hidden />;
    title = 'Update Error';
    description = 'An error occurred while updating';
  }

  return (
    <Dialog.Root open={open} onOpenChange={requestOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          onEscapeKeyDown={blockWhileDownloading}
          onPointerDownOutside={blockWhileDownloading}
          onInteractOutside={blockWhileDownloading}
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-4rem)] w-[min(500px,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg"
        >
          <div className="space-y-1.5">
            <Dialog.Title className="flex items-center gap-2 text-lg font-semibold">
              {icon}
              {title}
            </Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground" role="status">
              {description}
            </Dialog.Description>
          </div>

          {!isDownloading && !error && (
            <div className="min-h-0 space-y-4 overflow-y-auto">
              <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
                <dt className="text-muted-foreground">Current Version:</dt>
                <dd className="font-medium">{updateInfo.currentVersion}</dd>
                <dt className="text-muted-foreground">New Version:</dt>
                <dd className="font-medium">{updateInfo.version}</dd>
                {updateInfo.date && (
                  <>
                    <dt className="text-muted-foreground">Release Date:</dt>
                    <dd className="font-medium">{releaseDateText(updateInfo.date)}</dd>
                  </>
                )}
              </dl>
              {updateInfo.body && (
                <div
                  data-testid="release-notes"
                  className="custom-scrollbar max-h-40 overflow-y-auto whitespace-pre-wrap rounded-md border bg-muted/40 p-3 text-sm"
                >
                  {updateInfo.body}
                </div>
              )}
            </div>
          )}

          {isDownloading && progress && <ProgressView progress={progress} />}

          {error && (
            <div
              role="alert"
              className="rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200"
            >
              {error}
            </div>
          )}

          {!isDownloading && (
            <div className="flex justify-end gap-2">
              {error ? (
                <button type="button" className={outlineButton} onClick={() => onOpenChange(false)}>
                  Close
                </button>
              ) : (
                <>
                  <button type="button" className={outlineButton} onClick={() => onOpenChange(false)}>
                    Later
                  </button>
                  <button type="button" className={primaryButton} onClick={() => void install()}>
                    Download &amp; Install
                  </button>
                </>
              )}
            </div>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function ProgressView({ progress }: { progress: DownloadProgress }) {
  const percentage = Math.min(100, Math.round(progress.percentage));
  return (
    <div className="space-y-2">
      <div
        role="progressbar"
        aria-label="Download progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percentage}
        className="h-2 w-full overflow-hidden rounded-full bg-muted"
      >
        <div className="h-full bg-primary transition-[width]" style={{ width: `${percentage}%` }} />
      </div>
      <div className="flex justify-between text-sm">
        <span data-testid="download-percentage">{percentage}% complete</span>
        {progress.total > 0 && (
          <span data-testid="download-size" className="text-muted-foreground">
            {formatByteSize(progress.downloaded)} / {formatByteSize(progress.total)}
          </span>
        )}
      </div>
      <p className="text-xs text-muted-foreground">The app will restart automatically after installation</p>
    </div>
  );
}
