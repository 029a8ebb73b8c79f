// The built-in summary models: which are on this machine, downloading them
// (with progress), cancelling, retrying, deleting, and choosing one.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { toast } from '../ui/toast';
import { Loader2, Trash2 } from 'lucide-react';
import { errorText, listenWhileMounted } from '../../bridge';
import {
  BUILTIN_DOWNLOAD_PROGRESS_EVENT,
  builtinStatusError,
  CANCELLED_PREFIX,
  cancelBuiltinDownload,
  deleteBuiltinModel,
  downloadBuiltinModel,
  formatModelSize,
  listBuiltinModels,
  openExternalUrl,
  type BuiltinDownloadProgress,
  type BuiltinModel,
} from '../../services/localModels';
import { ProgressBar } from './OllamaModelSection';
import { focusRing } from '../ui/styles';

const outlineButton = `rounded-md border border-input px-3 py-1.5 text-sm font-medium hover:bg-accent disabled:opacity-60 ${focusRing}`;
const primaryButton = `rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:opacity-60 ${focusRing}`;
const dangerButton = `rounded-md border border-red-300 px-3 py-1.5 text-sm font-medium text-red-700 hover:bg-red-50 dark:border-red-800 dark:text-red-300 dark:hover:bg-red-950 ${focusRing}`;

interface DownloadFigures {
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
}

function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!(key in record)) return record;
  const { [key]: _, ...rest } = record;
  return rest;
}

export function BuiltInModelList({
  selectedModel,
  onSelect,
  layout = 'inline',
}: {
  selectedModel: string;
  onSelect: (model: string) => void;
  layout?: 'inline' | 'dialog';
}) {
  const [models, setModels] = useState<BuiltinModel[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [figures, setFigures] = useState<Record<string, DownloadFigures>>({});
  const [downloading, setDownloading] = useState<Set<string>>(() => new Set());
  const live = useRef(true);
  // The selection when the first list arrives decides whether one is picked for the user.
  const selectedRef = useRef(selectedModel);
  selectedRef.current = selectedModel;
  const onSelectRef = useRef(onSelect);
  onSelectRef.current = onSelect;

  const stopTracking = useCallback((name: string) => {
    setDownloading((previous) => {
      if (!previous.has(name)) return previous;
      const next = new Set(previous);
      next.delete(name);
      return next;
    });
    setProgress((previous) => without(previous, name));
    setFigures((previous) => without(previous, name));
  }, []);

  const load = useCallback(async (autoSelect: boolean) => {
    setLoading(true);
    try {
      const list = (await listBuiltinModels()) ?? [];
      if (!live.current) return;
      setModels(list);
      if (autoSelect && list.length && !selectedRef.current) {
        const ready = list.find((m) => m.status?.type === 'available');
        if (ready) onSelectRef.current(ready.name);
      }
    } catch {
      if (live.current) toast.error('Failed to load models');
    } finally {
      if (live.current) {
        setLoading(false);
        setLoadedOnce(true);
      }
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load(true);
    const stop = listenWhileMounted<BuiltinDownloadProgress>(BUILTIN_DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
      if (!payload?.model) return;
      const name = payload.model;
      switch (payload.status) {
        case 'completed':
          stopTracking(name);
          void load(false);
          toast.success(`Model ${name} downloaded successfully`);
          return;
        case 'cancelled':
          stopTracking(name);
          void load(false);
          return;
        case 'error':
          stopTracking(name);
          // Shown until the next load, which asks the back end again.
          setModels((previous) => previous.map((m) => (m.name === name ? { ...m, status: { type: 'error' } } : m)));
          return;
        default:
          setProgress((previous) => ({ ...previous, [name]: Number(payload.progress) || 0 }));
          setFigures((previous) => ({
            ...previous,
            [name]: {
              downloadedMb: Number(payload.downloaded_mb) || 0,
              totalMb: Number(payload.total_mb) || 0,
              speedMbps: Number(payload.speed_mbps) || 0,
            },
          }));
          if (payload.status === 'downloading') {
            setDownloading((previous) => (previous.has(name) ? previous : new Set(previous).add(name)));
          }
      }
    });
    return () => {
      live.current = false;
      stop();
    };
  }, [load, stopTracking]);

  const download = async (name: string) => {
    setDownloading((previous) => new Set(previous).add(name));
    try {
      await downloadBuiltinModel(name);
    } catch (failure) {
      const text = errorText(failure);
      // The user cancelled it; the cancel said so already.
      if (text.startsWith(CANCELLED_PREFIX)) return;
      if (!live.current) return;
      toast.error(`Failed to download ${name}`, { description: text });
      stopTracking(name);
      void load(false);
    }
  };

  const cancel = async (name: string) => {
    try {
      await cancelBuiltinDownload(name);
      toast.info(`Download of ${name} cancelled`);
      stopTracking(name);
    } catch {
      // The download goes on; its events keep the card current.
    }
  };

  const remove = async (name: string) => {
    try {
      await deleteBuiltinModel(name);
      toast.success(`Model ${name} deleted`);
      void load(false);
    } catch (failure) {
      toast.error(`Failed to delete ${name}`, { description: errorText(failure) });
    }
  };

  const openLicense = (url: string) =>
    openExternalUrl(url).catch((failure) =>
      toast.error('Could not open the model terms', { description: errorText(failure) }),
    );

  // Buttons on a card act on their own, not as a click on the card.
  const only = (action: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    action();
  };

  if (loading && downloading.size === 0 && models.length === 0) {
    return (
      <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Loader2 aria-hidden className="size-4 animate-spin" />
        Loading models...
      </p>
    );
  }
  if (loadedOnce && !loading && models.length === 0) {
    return (
      <p role="alert" className="rounded-md border bg-muted/40 p-3 text-sm">
        No models found. Download a model to get started with Built-in AI.
      </p>
    );
  }

  return (
    <div className="space-y-3">
      <h4 className="text-sm font-medium">Built-in AI Models</h4>
      <ul
        aria-label="Built-in AI models"
        className={`space-y-2 ${layout === 'dialog' ? 'custom-scrollbar max-h-[50vh] overflow-y-auto pr-1' : ''}`}
      >
        {models.map((model) => {
          const status = model.status ?? { type: 'not_downloaded' };
          const isDownloading = downloading.has(model.name);
          const selected = model.name === selectedModel;
          const selectable = status.type === 'available' && !isDownloading;
          const percent = progress[model.name];
          const figure = figures[model.name];
          const broken = status.type === 'error' || status.type === 'corrupted';
          const problem =
            builtinStatusError(status) ??
            (status.type === 'corrupted' ? 'File is corrupted. Retry download or delete.' : 'An error occurred');
          const title = model.display_name || model.name;
          return (
            <li
              key={model.name}
              data-testid={`builtin-model-${model.name}`}
              aria-label={title}
              aria-current={selected ? 'true' : undefined}
              onClick={() => selectable && onSelect(model.name)}
              className={`space-y-2 rounded-md border p-3 text-sm ${selectable ? 'cursor-pointer hover:bg-accent' : ''} ${
                selected ? 'border-primary ring-2 ring-primary' : ''
              }`}
            >
              <div className="flex items-start justify-between gap-3">
                <div className="min-w-0 space-y-1">
                  <div className="flex flex-wrap items-center gap-2">
                    {selectable ? (
                      <button
                        type="button"
                        aria-pressed={selected}
                        onClick={only(() => onSelect(model.name))}
                        className={`font-semibold hover:underline ${focusRing}`}
                      >
                        {title}
                      </button>
                    ) : (
                      <span className="font-semibold">{title}</span>
                    )}
                    {status.type === 'available' && (
                      <span className="flex items-center gap-1 text-green-800 dark:text-green-300">
                        <span aria-hidden className="inline-block size-2 rounded-full bg-green-600" />
                        Ready
                      </span>
                    )}
                    {status.type === 'available' && selected && (
                      <span className="rounded-full bg-primary px-2 py-0.5 text-xs text-primary-foreground">Selected</span>
                    )}
                    {status.type === 'corrupted' && (
                      <span className="rounded-full bg-red-100 px-2 py-0.5 text-xs text-red-800 dark:bg-red-950 dark:text-red-200">
                        Corrupted
                      </span>
                    )}
                    {status.type === 'error' && (
                      <span className="rounded-full bg-red-100 px-2 py-0.5 text-xs text-red-800 dark:bg-red-950 dark:text-red-200">
                        Error
                      </span>
                    )}
                  </div>
                  {model.description && <p className="text-muted-foreground">{model.description}</p>}
                  {broken && <p className="text-red-700 dark:text-red-300">{problem}</p>}
                  <p className="text-muted-foreground">
                    {formatModelSize(model.size_mb)} • {model.context_size} tokens •{' '}
                    <button
                      type="button"
                      onClick={only(() => void openLicense(model.license_url))}
                      className={`underline hover:text-foreground ${focusRing}`}
                    >
                      {model.license_name}
                    </button>
                  </p>
                </div>
                <div className="flex shrink-0 items-center gap-2">
                  {isDownloading ? (
                    <button type="button" onClick={only(() => void cancel(model.name))} className={outlineButton}>
                      Cancel
                    </button>
                  ) : status.type === 'not_downloaded' ? (
                    <button type="button" onClick={only(() => void download(model.name))} className={primaryButton}>
                      Download
                    </button>
                  ) : status.type === 'error' ? (
                    <button type="button" onClick={only(() => void download(model.name))} className={outlineButton}>
                      Retry
                    </button>
                  ) : status.type === 'corrupted' ? (
                    <>
                      <button type="button" onClick={only(() => void download(model.name))} className={outlineButton}>
                        Retry
                      </button>
                      <button type="button" onClick={only(() => void remove(model.name))} className={dangerButton}>
                        Delete
                      </button>
                    </>
                  ) : status.type === 'available' && !selected ? (
                    <Tooltip.Root>
                      <Tooltip.Trigger asChild>
                        <button
                          type="button"
                          aria-label="Delete model"
                          onClick={only(() => void remove(model.name))}
                          className={`rounded-md p-2 text-muted-foreground hover:bg-accent hover:text-red-700 dark:hover:text-red-300 ${focusRing}`}
                        >
                          <Trash2 aria-hidden className="size-4" />
                        </button>
                      </Tooltip.Trigger>
                      <Tooltip.Portal>
                        <Tooltip.Content
                          sideOffset={4}
                          className="z-50 rounded-md bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md"
                        >
                          Delete model
                        </Tooltip.Content>
                      </Tooltip.Portal>
                    </Tooltip.Root>
                  ) : null}
                </div>
              </div>
              {isDownloading && percent !== undefined && (
                <div className="space-y-1">
                  <div className="flex flex-wrap justify-between gap-2">
                    <span>Downloading... {Math.round(percent)}%</span>
                    <span className="text-muted-foreground">
                      {figure && figure.totalMb > 0
                        ? `${figure.downloadedMb.toFixed(1)} MiB / ${figure.totalMb.toFixed(1)} MiB${
                            figure.speedMbps > 0 ? ` (${figure.speedMbps.toFixed(1)} MiB/s)` : ''
                          }`
                        : formatModelSize(model.size_mb)}
                    </span>
                  </div>
                  <ProgressBar percent={percent} label={`Downloading ${title}`} />
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
