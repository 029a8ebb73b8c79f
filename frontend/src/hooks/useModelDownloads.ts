// The model list of one speech engine with its downloads: loading the list,
// following the engine's download events, and the user's actions (download,
// cancel, pick, delete) with their toasts. Both transcription model lists use
// it; they differ only in what they show.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../components/ui/toast';
import { errorText, listenWhileMounted } from '../bridge';
import { readLocal, writeLocal } from '../services/config';
import {
  saveTranscriptConfig,
  type DownloadCompletePayload,
  type DownloadErrorPayload,
  type DownloadProgressPayload,
  type ModelStatus,
  type SpeechModelApi,
} from '../services/speechModels';
import {
  applyStoredDownloads,
  DOWNLOADING_MODELS_KEY,
  downloadingStatus,
  failureText,
  isCancelledDownload,
  parseDownloadingModels,
  shouldShowProgress,
  statusView,
  type ShownProgress,
} from '../logic/modelCatalog';

export interface ListedModel {
  name: string;
  status: ModelStatus;
  size_mb: number;
}

export interface ModelDownloadsOptions<M extends ListedModel> {
  api: SpeechModelApi<M>;
  /** The name the user reads for a model. */
  displayName: (name: string) => string;
  /** The icon of the "ready" toast of a finished download. */
  readyIcon: (name: string, models: readonly M[]) => string;
  selectedModel: string | null;
  onModelSelect: (name: string) => void;
  autoSave: boolean;
  /**
   * Keep the names of the downloads started here in localStorage, so that a
   * later visit shows them as still downloading (the engine's own list may
   * not say so).
   */
  rememberDownloads?: boolean;
}

export type LoadState = { kind: 'loading' } | { kind: 'loaded' } | { kind: 'failed'; message: string };

export interface ModelDownloads<M extends ListedModel> {
  models: M[];
  load: LoadState;
  /** Whether this list started a download of the model that has not ended yet. */
  isDownloading: (name: string) => boolean;
  download: (name: string) => Promise<void>;
  cancel: (name: string) => Promise<void>;
  pick: (name: string) => Promise<void>;
  remove: (name: string) => Promise<void>;
}

export function useModelDownloads<M extends ListedModel>(options: ModelDownloadsOptions<M>): ModelDownloads<M> {
  const { api, rememberDownloads = false } = options;
  const [models, setModels] = useState<M[]>([]);
  const [load, setLoad] = useState<LoadState>({ kind: 'loading' });
  const [downloading, setDownloading] = useState<ReadonlySet<string>>(() => new Set());

  // Event handlers and late replies read these, not the render they began in.
  const latest = useRef(options);
  latest.current = options;
  const modelsNow = useRef(models);
  modelsNow.current = models;
  const downloadingNow = useRef<ReadonlySet<string>>(downloading);
  const shown = useRef(new Map<string, ShownProgress>());
  // Models whose download was cancelled: a progress report still on its way
  // must not bring back the progress bar.
  const cancelled = useRef(new Set<string>());

  const setStatus = useCallback((name: string, status: ModelStatus) => {
    setModels((list) => list.map((m) => (m.name === name ? { ...m, status } : m)));
  }, []);

  const storeDownloading = useCallback(
    (names: ReadonlySet<string>) => {
      if (rememberDownloads) writeLocal(DOWNLOADING_MODELS_KEY, JSON.stringify([...names]));
    },
    [rememberDownloads],
  );

  /** Changes the downloading set; `store` for the changes the user's own actions make. */
  const changeDownloading = useCallback(
    (name: string, add: boolean, store: boolean) => {
      const next = new Set(downloadingNow.current);
      if (add) next.add(name);
      else next.delete(name);
      downloadingNow.current = next;
      setDownloading(next);
      if (store) storeDownloading(next);
    },
    [storeDownloading],
  );

  const endAsCancelled = useCallback(
    (name: string, store: boolean) => {
      cancelled.current.add(name);
      shown.current.delete(name);
      changeDownloading(name, false, store);
      setStatus(name, 'Missing');
    },
    [changeDownloading, setStatus],
  );

  /** Saves the choice; answers whether it was saved. */
  const save = useCallback(
    async (name: string): Promise<boolean> => {
      try {
        await saveTranscriptConfig(api.engine, name, null);
        return true;
      } catch (error) {
        toast.error('Failed to save transcription model', { description: errorText(error) });
        return false;
      }
    },
    [api],
  );

  const download = useCallback(
    async (name: string) => {
      if (downloadingNow.current.has(name)) return;
      cancelled.current.delete(name);
      shown.current.delete(name);
      changeDownloading(name, true, true);
      setStatus(name, downloadingStatus(0));
      toast.info(`Downloading ${latest.current.displayName(name)}...`, {
        description: 'This may take a few minutes',
        duration: 5000,
      });
      try {
        await api.downloadModel(name);
      } catch (error) {
        // The error event, when the engine sent one, brought the toast.
        if (isCancelledDownload(errorText(error))) {
          endAsCancelled(name, true);
          return;
        }
        changeDownloading(name, false, true);
        setStatus(name, { Error: failureText(error, 'Download failed') });
      }
    },
    [api, changeDownloading, endAsCancelled, setStatus],
  );

  const cancel = useCallback(
    async (name: string) => {
      try {
        await api.cancelDownload(name);
      } catch (error) {
        toast.error('Failed to cancel download', { description: failureText(error, 'Unknown error'), duration: 4000 });
        return;
      }
      endAsCancelled(name, true);
      toast.info(`${latest.current.displayName(name)} download cancelled`, { duration: 3000 });
    },
    [api, endAsCancelled],
  );

  const pick = useCallback(
    async (name: string) => {
      const model = modelsNow.current.find((m) => m.name === name);
      if (!model || statusView(model.status).kind !== 'available') return;
      const { onModelSelect, autoSave, displayName } = latest.current;
      onModelSelect(name);
      // The switch is reported only once it is stored.
      if (autoSave && !(await save(name))) return;
      toast.success(`Switched to ${displayName(name)}`, { duration: 3000 });
    },
    [save],
  );

  const remove = useCallback(
    async (name: string) => {
      const label = latest.current.displayName(name);
      try {
        await api.deleteModel(name);
      } catch (error) {
        toast.error(`Failed to delete ${label}`, { description: failureText(error, 'Delete failed'), duration: 4000 });
        return;
      }
      try {
        setModels(await api.listModels());
      } catch {
        // The files are gone whatever the list says now.
        setStatus(name, 'Missing');
      }
      toast.success(`${label} deleted`, { description: 'Model removed to free up space', duration: 3000 });
      if (latest.current.selectedModel === name) latest.current.onModelSelect('');
    },
    [api, setStatus],
  );

  // The list, read once while mounted.
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        await api.init();
        let list = await api.listModels();
        if (!live) return;
        if (rememberDownloads) {
          const stored = parseDownloadingModels(readLocal(DOWNLOADING_MODELS_KEY));
          const applied = applyStoredDownloads(list ?? [], stored);
          list = applied.models;
          if (applied.stale.length > 0) storeDownloading(downloadingNow.current);
        }
        setModels(list ?? []);
        setLoad({ kind: 'loaded' });
      } catch (error) {
        if (!live) return;
        setLoad({ kind: 'failed', message: failureText(error, 'Failed to load models') });
        toast.error('Failed to load transcription models', {
          description: failureText(error, 'Unknown error'),
          duration: 5000,
        });
      }
    })();
    return () => {
      live = false;
    };
  }, [api, rememberDownloads, storeDownloading]);

  // The engine's download events, heard while mounted.
  const handlers = useRef({
    progress: (_p: DownloadProgressPayload) => {},
    complete: (_p: DownloadCompletePayload) => {},
    error: (_p: DownloadErrorPayload) => {},
  });
  handlers.current = {
    progress: ({ modelName, progress }) => {
      if (cancelled.current.has(modelName)) return;
      const value = Number(progress);
      if (!Number.isFinite(value)) return;
      const now = Date.now();
      if (!shouldShowProgress(shown.current.get(modelName), value, now)) return;
      shown.current.set(modelName, { value, at: now });
      setStatus(modelName, downloadingStatus(value));
    },
    complete: ({ modelName }) => {
      const { displayName, readyIcon, onModelSelect, autoSave } = latest.current;
      const icon = readyIcon(modelName, modelsNow.current);
      shown.current.delete(modelName);
      changeDownloading(modelName, false, false);
      setStatus(modelName, 'Available');
      toast.success(`${icon} ${displayName(modelName)} ready!`, {
        description: 'Model downloaded and ready to use',
        duration: 4000,
      });
      // A finished download becomes the transcription model.
      onModelSelect(modelName);
      if (autoSave) void save(modelName);
    },
    error: ({ modelName, error }) => {
      const text = String(error ?? '');
      if (isCancelledDownload(text)) {
        endAsCancelled(modelName, false);
        return;
      }
      shown.current.delete(modelName);
      changeDownloading(modelName, false, false);
      setStatus(modelName, { Error: text });
      toast.error(`Failed to download ${latest.current.displayName(modelName)}`, {
        description: text,
        duration: 6000,
        action: { label: 'Retry', onClick: () => void download(modelName) },
      });
    },
  };

  useEffect(() => {
    const stops = [
      listenWhileMounted<DownloadProgressPayload>(api.events.progress, (e) => {
        if (e.payload?.modelName) handlers.current.progress(e.payload);
      }),
      listenWhileMounted<DownloadCompletePayload>(api.events.complete, (e) => {
        if (e.payload?.modelName) handlers.current.complete(e.payload);
      }),
      listenWhileMounted<DownloadErrorPayload>(api.events.error, (e) => {
        if (e.payload?.modelName) handlers.current.error(e.payload);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api]);

  const isDownloading = useCallback((name: string) => downloading.has(name), [downloading]);

  return { models, load, isDownloading, download, cancel, pick, remove };
}
