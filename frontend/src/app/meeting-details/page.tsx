// One saved meeting as a report. The query names the meeting (`id`), an
// optional segment to jump to (`segment`, with a fresh `jump` token for every
// jump) and where the user came from (`source`): right after a recording was
// saved, a summary may start on its own.
import { Suspense, useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { Loader2 } from 'lucide-react';
import { invoke } from '../../bridge';
import { MeetingView } from '../../components/meeting/MeetingView';
import { focusRing } from '../../components/ui/styles';
import { useConfig } from '../../contexts/ConfigContext';
import { useSidebar } from '../../contexts/SidebarContext';
import { useMeetingTranscriptPages } from '../../hooks/useMeetingTranscriptPages';
import { Analytics } from '../../services/analytics';
import { announceModelConfig, configService, type ModelConfig } from '../../services/config';
import { readStoredSummary, type StoredSummaryRead } from '../../services/summary';

const AUTO_SUMMARY_OLLAMA_MODEL = 'gemma3:1b';

function Centered({ children }: { children: React.ReactNode }) {
  return <div className="flex h-full flex-col items-center justify-center gap-4 p-8 text-center">{children}</div>;
}

function Spinner() {
  return (
    <Centered>
      <Loader2 className="h-8 w-8 animate-spin text-muted-foreground" aria-hidden />
      <span className="sr-only" role="status">
        Loading meeting…
      </span>
    </Centered>
  );
}

function ErrorScreen({ text }: { text: string }) {
  const navigate = useNavigate();
  return (
    <Centered>
      <h1 className="text-lg font-medium text-destructive" role="alert">
        {text}
      </h1>
      <button
        type="button"
        onClick={() => navigate('/')}
        className={`rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:bg-primary/90 ${focusRing}`}
      >
        Go Back
      </button>
    </Centered>
  );
}

/**
 * Whether a summary should start on its own for a meeting just recorded: a
 * configured model, or else a local Ollama server that has the small default
 * model, which then becomes the configured one.
 */
async function autoSummaryModelReady(): Promise<boolean> {
  const config = await configService.getModelConfig().catch(() => null);
  if (config?.model) return true;
  const models = await invoke<{ name: string }[]>('get_ollama_models', { endpoint: null });
  if (!models.some((m) => m.name === AUTO_SUMMARY_OLLAMA_MODEL)) return false;
  const chosen: ModelConfig = {
    provider: 'ollama',
    model: AUTO_SUMMARY_OLLAMA_MODEL,
    whisperModel: 'large-v3',
    apiKey: null,
    ollamaEndpoint: null,
  };
  await invoke('api_save_model_config', { ...chosen });
  // The configuration context takes it over, so the summary runs with it.
  await announceModelConfig(chosen);
  return true;
}

function MeetingDetails({ id, source, segment, jump }: { id: string; source: string | null; segment: string | null; jump: string | null }) {
  const pages = useMeetingTranscriptPages(id);
  const { setCurrentMeeting, stopSummaryPolling } = useSidebar();
  const { isAutoSummary } = useConfig();
  const [stored, setStored] = useState<{ id: string; read: StoredSummaryRead } | null>(null);
  const [autoSummary, setAutoSummary] = useState<string | null>(null);
  const decided = useRef<string | null>(null);

  // The stored summary, read beside the transcript; a poll of this meeting
  // never outlives its page.
  useEffect(() => {
    let live = true;
    setStored(null);
    setAutoSummary(null);
    readStoredSummary(id).then((read) => live && setStored({ id, read }));
    return () => {
      live = false;
      stopSummaryPolling(id);
    };
  }, [id, stopSummaryPolling]);

  const metadata = pages.metadata;
  useEffect(() => {
    if (metadata) setCurrentMeeting({ id: metadata.id, title: metadata.title });
  }, [metadata, setCurrentMeeting]);

  const summaryRead = stored?.id === id ? stored.read : null;
  const hasSegments = pages.segments.length > 0;
  useEffect(() => {
    if (!metadata || !summaryRead || summaryRead.summary || !hasSegments || decided.current === id) return;
    decided.current = id;
    if (source !== 'recording' || !isAutoSummary) return;
    autoSummaryModelReady().then(
      (ready) => ready && setAutoSummary(id),
      () => {},
    );
  }, [metadata, summaryRead, hasSegments, id, source, isAutoSummary]);

  if (pages.error) return <ErrorScreen text={pages.error} />;
  if (!summaryRead || pages.isLoading || !metadata) return <Spinner />;
  return (
    <MeetingView
      key={id}
      meeting={metadata}
      segments={pages.segments}
      totalCount={pages.totalCount}
      hasMore={pages.hasMore}
      isLoadingMore={pages.isLoadingMore}
      onLoadMore={(toFind) => void pages.loadMore(toFind)}
      stored={summaryRead}
      segment={segment}
      jump={jump}
      autoSummaryRequested={autoSummary === id}
      onAutoSummaryHandled={() => setAutoSummary(null)}
    />
  );
}

function MeetingDetailsFromQuery() {
  const [params] = useSearchParams();
  const id = params.get('id');
  const noMeeting = !id || id === 'intro-call';
  useEffect(() => {
    if (noMeeting) void Analytics.trackPageView('meeting_details');
  }, [noMeeting]);
  if (noMeeting) return <ErrorScreen text="No meeting selected" />;
  return <MeetingDetails id={id} source={params.get('source')} segment={params.get('segment')} jump={params.get('jump')} />;
}

export default function MeetingDetailsPage() {
  return (
    <Suspense fallback={<Spinner />}>
      <MeetingDetailsFromQuery />
    </Suspense>
  );
}
