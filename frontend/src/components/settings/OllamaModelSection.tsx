// The Ollama part of the summary settings: an optional address of the server,
// the server's models to choose from, and the recommended model to pull when
// the server has none. Its state lives in `useOllamaSection`, held by the
// panel, which needs the list for its model picker and the endpoint for saving.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { toast } from '../ui/toast';
import { AlertTriangle, CheckCircle2, ChevronDown, ChevronRight, Download, Loader2, XCircle } from 'lucide-react';
import { errorText } from '../../bridge';
import { useOllamaDownload } from '../../contexts/OllamaDownloadContext';
import {
  getOllamaModels,
  isHttpUrl,
  isOllamaNotInstalledError,
  OLLAMA_DEFAULT_ENDPOINT,
  OLLAMA_DOWNLOAD_URL,
  openExternalUrl,
  pullOllamaModel,
  RECOMMENDED_OLLAMA_MODEL,
  type OllamaModel,
} from '../../services/localModels';
import { focusRing } from '../ui/styles';

const INVALID_ENDPOINT = 'Invalid Ollama endpoint URL. Must start with http:// or https://';
const VALIDITY_DELAY_MS = 500;

export type EndpointValidity = 'none' | 'valid' | 'invalid';

function openOllamaDownloadPage() {
  openExternalUrl(OLLAMA_DOWNLOAD_URL).catch((error) =>
    toast.error('Could not open the Ollama download page', { description: errorText(error) }),
  );
}

export function useOllamaSection({
  provider,
  savedEndpoint,
  silentFirstFetch,
}: {
  provider: string;
  /** The configuration's `ollamaEndpoint`. */
  savedEndpoint: string | null;
  silentFirstFetch: boolean;
}) {
  const { downloadingModels, isDownloading, getProgress } = useOllamaDownload();
  const [endpointText, setEndpointText] = useState(savedEndpoint ?? '');
  const [validity, setValidity] = useState<EndpointValidity>('none');
  const [models, setModels] = useState<OllamaModel[]>([]);
  const [lastFetched, setLastFetched] = useState(savedEndpoint ?? '');
  const [error, setError] = useState('');
  const [fetching, setFetching] = useState(false);
  const [notInstalled, setNotInstalled] = useState(false);
  const [search, setSearch] = useState('');
  const cache = useRef(new Map<string, OllamaModel[]>());
  const fetchedOnce = useRef(false);
  // The latest values, for replies and events that arrive after a render.
  const providerRef = useRef(provider);
  providerRef.current = provider;
  const lastFetchedRef = useRef(lastFetched);
  lastFetchedRef.current = lastFetched;
  const endpointTextRef = useRef(endpointText);
  endpointTextRef.current = endpointText;

  const trimmedEndpoint = endpointText.trim();
  const endpointChanged = provider === 'ollama' && trimmedEndpoint !== lastFetched.trim();

  const fetchModels = useCallback(async (silent: boolean, text: string) => {
    const endpoint = text.trim();
    if (endpoint && !isHttpUrl(endpoint)) {
      setError(INVALID_ENDPOINT);
      if (!silent) toast.error(INVALID_ENDPOINT);
      return;
    }
    setFetching(true);
    setError('');
    try {
      const list = (await getOllamaModels(endpoint || null)) ?? [];
      if (providerRef.current !== 'ollama') return;
      cache.current.set(endpoint, list);
      setModels(list);
      setLastFetched(endpoint);
      setNotInstalled(false);
    } catch (failure) {
      if (providerRef.current !== 'ollama') return;
      const message = errorText(failure) || 'Failed to load Ollama models';
      setError(message);
      setNotInstalled(isOllamaNotInstalledError(message));
      if (!silent) toast.error(message);
    } finally {
      setFetching(false);
    }
  }, []);

  // A saved address (a switch, a save, another page's save) replaces what was typed.
  useEffect(() => {
    setEndpointText(savedEndpoint ?? '');
  }, [savedEndpoint, provider]);

  useEffect(() => {
    const trimmed = endpointText.trim();
    const timer = setTimeout(() => {
      setValidity(!trimmed ? 'none' : isHttpUrl(trimmed) ? 'valid' : 'invalid');
    }, VALIDITY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [endpointText]);

  // Each address has its own list: one this panel fetched before comes back
  // from the cache at once; any other empties the list until it is fetched.
  useEffect(() => {
    if (provider !== 'ollama') return;
    const cached = cache.current.get(trimmedEndpoint);
    if (cached?.length) {
      setModels(cached);
      setLastFetched(trimmedEndpoint);
    } else if (trimmedEndpoint !== lastFetchedRef.current.trim()) {
      setModels([]);
      fetchedOnce.current = false;
    }
    setError('');
  }, [provider, trimmedEndpoint]);

  // The first fetch on showing Ollama, and again when the saved address moves
  // away from the one fetched (a configuration loaded after the panel opened).
  useEffect(() => {
    if (provider !== 'ollama') {
      fetchedOnce.current = false;
      setModels([]);
      setError('');
      setNotInstalled(false);
      return;
    }
    const saved = (savedEndpoint ?? '').trim();
    if (fetchedOnce.current && saved === lastFetchedRef.current.trim()) return;
    fetchedOnce.current = true;
    void fetchModels(silentFirstFetch, saved);
  }, [provider, savedEndpoint]);

  // A pull that ended (done or failed) may have added a model.
  const downloadingBefore = useRef(downloadingModels);
  useEffect(() => {
    const ended = [...downloadingBefore.current].some((name) => !downloadingModels.has(name));
    downloadingBefore.current = downloadingModels;
    if (ended && providerRef.current === 'ollama') void fetchModels(true, endpointTextRef.current);
  }, [downloadingModels, fetchModels]);

  const downloadRecommended = useCallback(async () => {
    const model = RECOMMENDED_OLLAMA_MODEL;
    if (isDownloading(model)) {
      toast.info(`${model} is already downloading`, {
        description: `Progress: ${Math.round(getProgress(model) ?? 0)}%`,
      });
      return;
    }
    const endpoint = endpointTextRef.current.trim();
    try {
      await pullOllamaModel(model, endpoint || null);
      await fetchModels(true, endpoint);
    } catch (failure) {
      // Other failures arrive as the pull's error event.
      if (isOllamaNotInstalledError(errorText(failure))) {
        toast.error('Ollama is not installed', {
          description: 'Please download and install Ollama before downloading models.',
          duration: 7000,
          action: { label: 'Download', onClick: openOllamaDownloadPage },
        });
        setNotInstalled(true);
      }
    }
  }, [fetchModels, getProgress, isDownloading]);

  return {
    endpointText,
    setEndpointText,
    trimmedEndpoint,
    validity,
    models,
    lastFetched,
    error,
    clearError: useCallback(() => setError(''), []),
    fetching,
    notInstalled,
    search,
    setSearch,
    endpointChanged,
    fetchModels: useCallback(() => fetchModels(false, endpointTextRef.current), [fetchModels]),
    downloadRecommended,
    isDownloading,
    getProgress,
  };
}

export type OllamaSectionState = ReturnType<typeof useOllamaSection>;

export function ProgressBar({ percent, label }: { percent: number; label: string }) {
  const value = Math.max(0, Math.min(100, Math.round(percent)));
  return (
    <span
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
      className="block h-2 w-full overflow-hidden rounded-full bg-muted"
    >
      <span className="block h-full rounded-full bg-primary transition-[width]" style={{ width: `${value}%` }} />
    </span>
  );
}

export function OllamaModelSection({
  section,
  selectedModel,
  onSelect,
}: {
  section: OllamaSectionState;
  selectedModel: string;
  onSelect: (model: string) => void;
}) {
  const [collapsed, setCollapsed] = useState(true);
  const {
    endpointText,
    setEndpointText,
    validity,
    models,
    lastFetched,
    error,
    fetching,
    notInstalled,
    search,
    setSearch,
    endpointChanged,
    fetchModels,
    downloadRecommended,
    isDownloading,
    getProgress,
  } = section;

  // Named by the texts below: shown with the endpoint field, and beside those
  // texts while that section is folded away.
  const fetchButton = (
    <button
      type="button"
      onClick={() => void fetchModels()}
      disabled={fetching}
      className={`flex h-10 items-center gap-2 rounded-md border border-input px-3 text-sm font-medium hover:bg-accent disabled:opacity-60 ${focusRing}`}
    >
      {fetching && <Loader2 aria-hidden className="size-4 animate-spin" />}
      {fetching ? 'Fetching...' : 'Fetch Models'}
    </button>
  );

  const query = search.trim().toLowerCase();
  const filtered = useMemo(
    () =>
      query
        ? models.filter(
            (m) =>
              m.name.toLowerCase().includes(query) ||
              String(m.size ?? '').toLowerCase().includes(query) ||
              (m.name === selectedModel && 'loaded'.includes(query)),
          )
        : models,
    [models, query, selectedModel],
  );

  const recommended = RECOMMENDED_OLLAMA_MODEL;
  const recommendedDownloading = isDownloading(recommended);
  const recommendedProgress = getProgress(recommended);

  return (
    <div className="space-y-4">
      <div className="rounded-md border">
        <button
          type="button"
          aria-expanded={!collapsed}
          aria-controls="ollama-endpoint-section"
          onClick={() => setCollapsed((c) => !c)}
          className={`flex w-full items-center gap-2 px-3 py-2 text-left text-sm font-medium hover:bg-accent ${focusRing}`}
        >
          {collapsed ? <ChevronRight aria-hidden className="size-4" /> : <ChevronDown aria-hidden className="size-4" />}
          Custom Endpoint (optional)
        </button>
        {!collapsed && (
          <div id="ollama-endpoint-section" className="space-y-2 border-t px-3 py-3">
            <label htmlFor="ollama-endpoint" className="block text-sm text-muted-foreground">
              Leave empty or enter a custom endpoint (e.g., http://192.168.1.50:11434)
            </label>
            <div className="flex items-center gap-2">
              <div className="relative min-w-0 flex-1">
                <input
                  id="ollama-endpoint"
                  type="url"
                  value={endpointText}
                  onChange={(e) => setEndpointText(e.target.value)}
                  placeholder={OLLAMA_DEFAULT_ENDPOINT}
                  aria-invalid={validity === 'invalid'}
                  className={`h-10 w-full rounded-md border bg-background px-3 pr-9 text-sm placeholder:text-muted-foreground ${
                    validity === 'invalid' ? 'border-red-600 dark:border-red-400' : 'border-input'
                  } ${focusRing}`}
                />
                {validity !== 'none' && (
                  <span
                    role="img"
                    aria-label={validity === 'valid' ? 'Valid endpoint URL' : 'Invalid endpoint URL'}
                    className="absolute right-2 top-1/2 -translate-y-1/2"
                  >
                    {validity === 'valid' ? (
                      <CheckCircle2 aria-hidden className="size-4 text-green-700 dark:text-green-400" />
                    ) : (
                      <XCircle aria-hidden className="size-4 text-red-600 dark:text-red-400" />
                    )}
                  </span>
                )}
              </div>
              {fetchButton}
            </div>
          </div>
        )}
      </div>

      {endpointChanged && !error && (
        <p
          role="status"
          className="rounded-md border border-yellow-300 bg-yellow-50 p-3 text-sm text-yellow-950 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-100"
        >
          Endpoint changed. Please click "Fetch Models" to load models from the new endpoint before saving.
        </p>
      )}

      <div className="space-y-3">
        <h4 className="text-sm font-medium">Available Ollama Models</h4>
        {lastFetched.trim() && models.length > 0 && (
          <p className="text-sm text-muted-foreground">
            Using: <code className="rounded bg-muted px-1 py-0.5 text-foreground">{lastFetched.trim()}</code>
          </p>
        )}
        {models.length > 0 && (
          <input
            type="search"
            aria-label="Search Ollama models"
            placeholder="Search models..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            className={`h-10 w-full rounded-md border border-input bg-background px-3 text-sm placeholder:text-muted-foreground ${focusRing}`}
          />
        )}

        {fetching ? (
          <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
            <Loader2 aria-hidden className="size-4 animate-spin" />
            Loading models...
          </p>
        ) : models.length === 0 && notInstalled ? (
          <div
            role="alert"
            className="space-y-3 rounded-md border border-orange-300 bg-orange-50 p-3 text-sm text-orange-950 dark:border-orange-700 dark:bg-orange-950 dark:text-orange-100"
          >
            <p className="flex items-start gap-2">
              <AlertTriangle aria-hidden className="mt-0.5 size-4 shrink-0" />
              Ollama is not installed or not running. Please download and install Ollama to use local models.
            </p>
            <button
              type="button"
              onClick={openOllamaDownloadPage}
              className={`flex items-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 ${focusRing}`}
            >
              <Download aria-hidden className="size-4" />
              Download Ollama
            </button>
            <p>After installing Ollama, click "Fetch Models" to continue.</p>
            {collapsed && fetchButton}
          </div>
        ) : models.length === 0 ? (
          <div className="space-y-3">
            <p className="rounded-md border bg-muted/40 p-3 text-sm">
              {endpointChanged
                ? 'Endpoint changed. Click "Fetch Models" to load models from the new endpoint.'
                : 'No models found. Download a recommended model or click "Fetch Models" to load available Ollama models.'}
            </p>
            {collapsed && fetchButton}
            {!endpointChanged && (
              <>
                <button
                  type="button"
                  onClick={() => void downloadRecommended()}
                  disabled={recommendedDownloading}
                  className={`flex items-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:opacity-60 ${focusRing}`}
                >
                  {recommendedDownloading ? (
                    <Loader2 aria-hidden className="size-4 animate-spin" />
                  ) : (
                    <Download aria-hidden className="size-4" />
                  )}
                  {recommendedDownloading
                    ? `Downloading ${recommended}...`
                    : `Download ${recommended} (Recommended, ~800MB)`}
                </button>
                {recommendedDownloading && recommendedProgress !== undefined && (
                  <div className="space-y-2 rounded-md border p-3 text-sm">
                    <div className="flex justify-between">
                      <span>Downloading {recommended}</span>
                      <span>{Math.round(recommendedProgress)}%</span>
                    </div>
                    <ProgressBar percent={recommendedProgress} label={`Downloading ${recommended}`} />
                  </div>
                )}
              </>
            )}
          </div>
        ) : endpointChanged ? null : (
          <>
            <ul
              aria-label="Ollama models"
              className="custom-scrollbar space-y-2 overflow-y-auto pr-1"
              style={{ maxHeight: 'calc(100vh - 450px)' }}
            >
              {filtered.map((m) => {
                const downloading = isDownloading(m.name);
                const progress = getProgress(m.name);
                const selected = m.name === selectedModel;
                return (
                  <li key={m.name}>
                    <button
                      type="button"
                      aria-pressed={selected}
                      aria-disabled={downloading}
                      onClick={() => !downloading && onSelect(m.name)}
                      className={`w-full rounded-md border p-3 text-left text-sm hover:bg-accent ${
                        selected ? 'border-primary ring-2 ring-primary' : ''
                      } ${focusRing}`}
                    >
                      <span className="font-bold">{m.name}</span>
                      <span className="block text-muted-foreground">with a size of {m.size}</span>
                      {downloading && (
                        <span className="mt-2 block space-y-1">
                          <span className="flex justify-between">
                            <span>Downloading...</span>
                            {progress !== undefined && <span>{Math.round(progress)}%</span>}
                          </span>
                          <ProgressBar percent={progress ?? 0} label={`Downloading ${m.name}`} />
                        </span>
                      )}
                    </button>
                  </li>
                );
              })}
            </ul>
            {filtered.length === 0 && (
              <p className="rounded-md border bg-muted/40 p-3 text-sm">
                No models found matching "{search.trim()}". Try a different search term.
              </p>
            )}
          </>
        )}
      </div>
    </div>
  );
}
