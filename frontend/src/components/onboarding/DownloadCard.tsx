import { Check, Loader2, type LucideIcon } from 'lucide-react';
import { oneDecimal, plainDownloadFailure, type DownloadCard as CardState } from '../../logic/onboardingDownloads';
import { secondaryButton } from './buttons';

/** One model's download on the guide's last step. */
export function DownloadCard({
  icon: Icon,
  name,
  sizeText,
  unit,
  card,
  onRetry,
}: {
  icon: LucideIcon;
  name: string;
  sizeText: string;
  unit: string;
  card: CardState;
  onRetry: () => void;
}) {
  const showsProgress = card.status === 'downloading' || card.status === 'completed';
  const percent = Math.round(card.progress);
  return (
    <section aria-label={name} className="rounded-xl border bg-card p-5 text-card-foreground shadow-sm">
      <div className="flex items-center gap-3">
        <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-accent text-accent-foreground">
          <Icon aria-hidden className="h-5 w-5" />
        </span>
        <div className="min-w-0 flex-1">
          <h2 className="text-sm font-medium">{name}</h2>
          {sizeText && <p className="text-xs text-muted-foreground">{sizeText}</p>}
        </div>
        <CardStatusMark status={card.status} />
      </div>
      {showsProgress && (
        <div className="mt-4 space-y-1.5">
          <div
            role="progressbar"
            aria-label={`${name} download`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            className="h-2 overflow-hidden rounded-full bg-muted"
          >
            <div className="h-full rounded-full bg-primary transition-[width]" style={{ width: `${Math.min(100, Math.max(0, card.progress))}%` }} />
          </div>
          <div className="flex justify-between text-xs text-muted-foreground">
            <span>
              {`${oneDecimal(card.downloadedMb)} ${unit} / ${oneDecimal(card.totalMb)} ${unit}`}
              {card.speedMbps > 0 && ` · ${oneDecimal(card.speedMbps)} ${unit}/s`}
            </span>
            <span>{percent}%</span>
          </div>
        </div>
      )}
      {card.status === 'error' && card.error && (
        <div
          role="alert"
          className="mt-4 rounded-lg border border-red-300 bg-red-50 p-3 text-sm text-red-950 dark:border-red-800 dark:bg-red-950 dark:text-red-100"
        >
          <p className="font-medium">{`${name} not downloaded`}</p>
          <p className="mt-1">{plainDownloadFailure(card.error)}</p>
          {/* The back end's own words, only for who asks for them. */}
          <details className="mt-2 text-xs">
            <summary className="cursor-pointer select-none">Details</summary>
            <p className="mt-1 break-words">{card.error}</p>
          </details>
          <button type="button" onClick={onRetry} className={`${secondaryButton} mt-3`}>
            Try Again
          </button>
        </div>
      )}
    </section>
  );
}

function CardStatusMark({ status }: { status: CardState['status'] }) {
  switch (status) {
    case 'waiting':
      return <span className="text-xs text-muted-foreground">Waiting...</span>;
    case 'downloading':
      return <Loader2 aria-label="Downloading" role="img" className="h-5 w-5 animate-spin text-primary" />;
    case 'completed':
      return <Check aria-label="Downloaded" role="img" className="h-5 w-5 text-green-700 dark:text-green-400" />;
    case 'error':
      return <span className="text-xs font-medium text-red-700 dark:text-red-300">Failed</span>;
  }
}
