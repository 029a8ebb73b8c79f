import { CheckCircle2, Download, XCircle } from 'lucide-react';
import { oneDecimal, type DownloadToastEntry } from '../../logic/onboardingDownloads';

/** The body of one model's download toast. */
export function DownloadToast({ entry }: { entry: DownloadToastEntry }) {
  const { status, unitLabel: unit } = entry;
  const percent = Math.round(entry.progress);
  return (
    <div
      data-testid="download-toast"
      className="flex w-[356px] gap-3 rounded-lg border bg-popover p-4 text-sm text-popover-foreground shadow-lg"
    >
      <StatusIcon status={status} />
      <div className="min-w-0 flex-1 space-y-1">
        <p className="font-medium">{entry.displayName}</p>
        {status === 'error' ? (
          <p className="text-red-700 dark:text-red-300">{entry.error || 'Download failed'}</p>
        ) : status === 'completed' ? (
          <p className="text-muted-foreground">Download complete</p>
        ) : status === 'cancelled' ? (
          <p className="text-muted-foreground">Download cancelled</p>
        ) : (
          <>
            <div
              role="progressbar"
              aria-label={`${entry.displayName} download`}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              className="h-1 overflow-hidden rounded-full bg-muted"
            >
              <div className="h-full bg-primary" style={{ width: `${Math.min(100, Math.max(0, entry.progress))}%` }} />
            </div>
            <div className="flex justify-between text-xs text-muted-foreground">
              <span>
                {`${oneDecimal(entry.downloadedMb)} / ${oneDecimal(entry.totalMb)} ${unit}`}
                {entry.speedMbps > 0 && ` · ${oneDecimal(entry.speedMbps)} ${unit}/s`}
              </span>
              <span>{percent}%</span>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function StatusIcon({ status }: { status: DownloadToastEntry['status'] }) {
  const size = 'mt-0.5 h-5 w-5 shrink-0';
  switch (status) {
    case 'completed':
      return <CheckCircle2 aria-hidden className={`${size} text-green-700 dark:text-green-400`} />;
    case 'error':
      return <XCircle aria-hidden className={`${size} text-red-700 dark:text-red-400`} />;
    case 'cancelled':
      return <XCircle aria-hidden className={`${size} text-muted-foreground`} />;
    default:
      return <Download aria-hidden className={`${size} text-primary`} />;
  }
}
