// The Ollama model pulls in progress, for the whole window: mounted once
// around every page, so that a pull keeps its progress when the user moves
// between pages and every page that offers a model sees it downloading.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { toast } from '../components/ui/toast';
import { listenWhileMounted } from '../bridge';

interface OllamaDownloadContextValue {
  /** Percent per model being pulled. */
  downloadProgress: Map<string, number>;
  downloadingModels: Set<string>;
  isDownloading: (modelName: string) => boolean;
  /** The model's percent, or undefined when it is not being pulled. */
  getProgress: (modelName: string) => number | undefined;
}

const OllamaDownloadContext = createContext<OllamaDownloadContextValue | null>(null);

interface ProgressPayload {
  modelName: string;
  progress: number;
}
interface CompletePayload {
  modelName: string;
}
interface ErrorPayload {
  modelName: string;
  error: string;
}

export function OllamaDownloadProvider({ children }: { children: ReactNode }) {
  const [downloadProgress, setDownloadProgress] = useState<Map<string, number>>(() => new Map());
  const [downloadingModels, setDownloadingModels] = useState<Set<string>>(() => new Set());

  useEffect(() => {
    const forget = (modelName: string) => {
      setDownloadProgress((previous) => {
        if (!previous.has(modelName)) return previous;
        const next = new Map(previous);
        next.delete(modelName);
        return next;
      });
      setDownloadingModels((previous) => {
        if (!previous.has(modelName)) return previous;
        const next = new Set(previous);
        next.delete(modelName);
        return next;
      });
    };
    const stops = [
      listenWhileMounted<ProgressPayload>('ollama-model-download-progress', ({ payload }) => {
        if (!payload?.modelName) return;
        setDownloadProgress((previous) => new Map(previous).set(payload.modelName, Number(payload.progress) || 0));
        setDownloadingModels((previous) =>
          previous.has(payload.modelName) ? previous : new Set(previous).add(payload.modelName),
        );
      }),
      listenWhileMounted<CompletePayload>('ollama-model-download-complete', ({ payload }) => {
        if (!payload?.modelName) return;
        toast.success(`Model ${payload.modelName} downloaded!`, {
          description: 'Model is now ready to use',
          duration: 4000,
        });
        forget(payload.modelName);
      }),
      listenWhileMounted<ErrorPayload>('ollama-model-download-error', ({ payload }) => {
        if (!payload?.modelName) return;
        toast.error(`Download failed: ${payload.modelName}`, { description: payload.error, duration: 6000 });
        forget(payload.modelName);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const isDownloading = useCallback((modelName: string) => downloadingModels.has(modelName), [downloadingModels]);
  const getProgress = useCallback((modelName: string) => downloadProgress.get(modelName), [downloadProgress]);

  const value = useMemo(
    () => ({ downloadProgress, downloadingModels, isDownloading, getProgress }),
    [downloadProgress, downloadingModels, isDownloading, getProgress],
  );
  return <OllamaDownloadContext.Provider value={value}>{children}</OllamaDownloadContext.Provider>;
}

export function useOllamaDownload(): OllamaDownloadContextValue {
  const value = useContext(OllamaDownloadContext);
  if (!value) throw new Error('useOllamaDownload must be used within an OllamaDownloadProvider');
  return value;
}
