// The parts the two transcription model lists share: a model's card with its
// status controls and download strip, the placeholders while the list loads,
// the error box when it cannot, and the line naming the model in use.
import { useId, type MouseEvent, type ReactElement, type ReactNode } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { Trash } from 'lucide-react';
import { formatSize, type BadgeTone, type StatusView } from '../../logic/modelCatalog';
import { focusRing } from '../ui/styles';

const primaryButton = `rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground hover:opacity-90 ${focusRing}`;
const outlineButton = `rounded-md border border-input bg-background px-3 py-1.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground ${focusRing}`;

export function WithTooltip({ text, children }: { text: string; children: ReactElement }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          sideOffset={4}
          className="z-50 rounded-md bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md ring-1 ring-border"
        >
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

const BADGE_TONES: Record<BadgeTone, string> = {
  green: 'bg-green-100 text-green-900 dark:bg-green-950 dark:text-green-100',
  orange: 'bg-orange-100 text-orange-900 dark:bg-orange-950 dark:text-orange-100',
  neutral: 'bg-secondary text-secondary-foreground',
};

export function Badge({ tone, children }: { tone: BadgeTone; children: ReactNode }) {
  return <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${BADGE_TONES[tone]}`}>{children}</span>;
}

/** The "✓" of the model in use. */
export function SelectedBadge() {
  return (
    <span className="rounded-full bg-primary px-1.5 text-xs font-semibold text-primary-foreground">
      <span aria-hidden>✓</span>
      <span className="sr-only">In use</span>
    </span>
  );
}

const stop = (e: MouseEvent) => e.stopPropagation();

export interface ModelCardProps {
  name: string;
  displayName: string;
  /** Icon, name and badges; the element with `nameId` is the card's name. */
  heading: (nameId: string) => ReactNode;
  /** The lines under the heading. */
  details: ReactNode;
  /** A badge in the card's corner. */
  corner?: ReactNode;
  status: StatusView;
  sizeMb?: number;
  selected: boolean;
  /** Whether this list started a download of the model that has not ended. */
  downloadInProgress: boolean;
  onPick: () => void;
  onDownload: () => void;
  onCancel: () => void;
  onDelete: () => void;
}

/**
 * One model. A click anywhere on an available model's card picks it; the
 * card's name is a button so that the keyboard can pick it too. Clicks on the
 * card's own buttons do not pick.
 */
export function ModelCard(props: ModelCardProps) {
  const { name, displayName, status, selected, downloadInProgress } = props;
  const nameId = useId();
  const detailsId = useId();
  const available = status.kind === 'available';
  const inUse = selected && available;
  const tone = inUse
    ? 'border-primary bg-card ring-1 ring-primary'
    : available
      ? 'cursor-pointer border-border bg-card hover:bg-muted/40'
      : 'border-dashed border-border bg-muted/40';

  return (
    <div
      data-testid="model-card"
      data-model={name}
      onClick={() => available && props.onPick()}
      className={`group relative rounded-lg border p-4 transition-colors ${tone}`}
    >
      {props.corner && <div className="absolute -top-2.5 right-3">{props.corner}</div>}
      <div className="flex items-start justify-between gap-4">
        <div className="min-w-0 flex-1">
          <button
            type="button"
            aria-labelledby={nameId}
            aria-describedby={detailsId}
            aria-pressed={inUse}
            aria-disabled={!available}
            className={`max-w-full rounded text-left ${available ? '' : 'cursor-default'} ${focusRing}`}
          >
            {props.heading(nameId)}
          </button>
          <div id={detailsId} className="mt-1 space-y-1 text-sm text-muted-foreground">
            {props.details}
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-2" onClick={stop}>
          <StatusControls {...props} downloadInProgress={downloadInProgress} displayName={displayName} />
        </div>
      </div>
      {status.kind === 'downloading' && (
        <DownloadStrip displayName={displayName} progress={status.progress} sizeMb={props.sizeMb} onCancel={props.onCancel} />
      )}
    </div>
  );
}

function StatusControls({ status, displayName, downloadInProgress, onDownload, onDelete }: ModelCardProps) {
  switch (status.kind) {
    case 'available':
      return (
        <>
          <span className="flex items-center gap-1.5 text-sm font-medium text-green-800 dark:text-green-300">
            <span aria-hidden className="size-2 rounded-full bg-green-600" />
            Ready
          </span>
          <WithTooltip text="Delete model to free up space">
            <button
              type="button"
              aria-label={`Delete ${displayName}`}
              onClick={onDelete}
              className={`rounded-md p-1.5 text-muted-foreground opacity-0 hover:bg-destructive/10 hover:text-destructive group-hover:opacity-100 group-focus-within:opacity-100 focus-visible:opacity-100 ${focusRing}`}
            >
              <Trash aria-hidden className="size-4" />
            </button>
          </WithTooltip>
        </>
      );
    case 'missing':
      return (
        <button type="button" aria-label={`Download ${displayName}`} className={primaryButton} onClick={onDownload}>
          Download
        </button>
      );
    case 'error':
      return downloadInProgress ? null : (
        <button type="button" aria-label={`Retry ${displayName}`} className={outlineButton} onClick={onDownload}>
          Retry
        </button>
      );
    case 'corrupted':
      return (
        <>
          <button type="button" aria-label={`Delete ${displayName}`} className={outlineButton} onClick={onDelete}>
            Delete
          </button>
          <button type="button" aria-label={`Re-download ${displayName}`} className={primaryButton} onClick={onDownload}>
            Re-download
          </button>
        </>
      );
    default:
      return null;
  }
}

function DownloadStrip({
  displayName,
  progress,
  sizeMb,
  onCancel,
}: {
  displayName: string;
  progress: number;
  sizeMb?: number;
  onCancel: () => void;
}) {
  const percent = Math.round(progress);
  return (
    <div className="mt-3 space-y-2 rounded-md border bg-background p-3" onClick={stop}>
      <div className="flex items-center justify-between gap-2 text-sm">
        <span className="font-medium">Downloading...</span>
        <span className="flex items-center gap-2">
          <span className="tabular-nums">{percent}%</span>
          <WithTooltip text="Cancel download">
            <button type="button" className={outlineButton} onClick={onCancel}>
              Cancel
            </button>
          </WithTooltip>
        </span>
      </div>
      <div
        role="progressbar"
        aria-label={`${displayName} download`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.min(100, Math.max(0, percent))}
        className="h-2 overflow-hidden rounded-full bg-muted"
      >
        <div
          className="h-full rounded-full bg-primary transition-[width] duration-300"
          style={{ width: `${Math.min(100, Math.max(0, progress))}%` }}
        />
      </div>
      <p className="text-xs text-muted-foreground tabular-nums">
        {sizeMb ? `${formatSize((sizeMb * progress) / 100)} / ${formatSize(sizeMb)}` : 'Downloading...'}
      </p>
    </div>
  );
}

export function ModelListPlaceholders({ count }: { count: number }) {
  return (
    <div className="space-y-3">
      <p role="status" className="sr-only">
        Loading models...
      </p>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} aria-hidden className="h-20 animate-pulse rounded-lg border bg-muted" />
      ))}
    </div>
  );
}

export function ModelListError({ message }: { message: string }) {
  return (
    <div role="alert" className="rounded-lg border border-destructive bg-destructive/10 p-4 text-sm">
      <p className="font-medium">Failed to load models</p>
      <p className="mt-1">{message}</p>
    </div>
  );
}

/** The chosen transcription model; one not on disk is said to be chosen, not used. */
export function SelectedModelLine({ displayName, downloaded }: { displayName: string; downloaded: boolean }) {
  return (
    <p className="text-sm text-muted-foreground" aria-live="polite">
      {downloaded ? (
        <>
          Using <span className="font-medium text-foreground">{displayName}</span> for transcription
        </>
      ) : (
        <>
          <span className="font-medium text-foreground">{displayName}</span> is chosen for transcription but not
          downloaded yet: download it to record.
        </>
      )}
    </p>
  );
}
