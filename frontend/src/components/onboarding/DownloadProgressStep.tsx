import { Loader2, Mic, Sparkles } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../ui/toast';
import { errorText, listenWhileMounted } from '../../bridge';
import { useOnboarding } from '../../contexts/OnboardingContext';
import {
  BUILTIN_DOWNLOAD_PROGRESS_EVENT,
  builtinModelSizeMb,
  formatBuiltinModelSize,
  type BuiltinDownloadProgress,
} from '../../services/localModels';
import {
  BuiltinSetup,
  PARAKEET_DOWNLOAD_EVENTS,
  ParakeetSetup,
  type ParakeetCompletePayload,
  type ParakeetErrorPayload,
  type ParakeetProgressPayload,
} from '../../services/onboarding';
import { OnboardingContainer } from './OnboardingContainer';
import { DownloadCard } from './DownloadCard';
import { primaryButton } from './buttons';
import {
  cardAfterBuiltinProgress,
  cardAfterParakeetProgress,
  initialCard,
  PARAKEET_ONBOARDING_MODEL,
  PARAKEET_ONBOARDING_SIZE_MB,
  reportsDone,
  syncSummaryCard,
  type DownloadCard as CardState,
} from '../../logic/onboardingDownloads';

/** A retry is not repeated until this long after the last attempt ended (a double press sends one). */
const RETRY_GUARD_MS = 2000;
/** The completion is given a moment to settle before the document reloads. */
const RELOAD_DELAY_MS = 100;

const zeroFigures = { progress: 0, downloadedMb: 0, speedMbps: 0 };

export function DownloadProgressStep({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const {
    parakeetDownloaded,
    summaryModelDownloaded,
    selectedSummaryModel,
    recommendedSummaryModel,
    setParakeetDownloaded,
    setSummaryModelDownloaded,
    startBackgroundDownloads,
    completeOnboarding,
  } = useOnboarding();

  const [parakeetCard, setParakeetCard] = useState<CardState>(() => initialCard(parakeetDownloaded, PARAKEET_ONBOARDING_SIZE_MB));
  const [summaryCard, setSummaryCard] = useState<CardState>(() => initialCard(summaryModelDownloaded, 0));
  const [completing, setCompleting] = useState(false);
  const retrying = useRef(false);
  const cardsNow = useRef({ parakeetCard, summaryCard });
  cardsNow.current = { parakeetCard, summaryCard };
  const summaryModel = selectedSummaryModel || recommendedSummaryModel;

  // The transcription model is fetched as soon as the step shows.
  const parakeetStarted = useRef(false);
  useEffect(() => {
    if (parakeetStarted.current) return;
    parakeetStarted.current = true;
    if (parakeetDownloaded) return;
    setParakeetCard((card) => ({ ...card, status: 'downloading', error: undefined }));
    startBackgroundDownloads({ includeParakeet: true }).catch((error) =>
      setParakeetCard((card) => ({ ...card, status: 'error', error: errorText(error) })),
    );
  }, [parakeetDownloaded, startBackgroundDownloads]);

  // The summary model as soon as the back end has said which one.
  const summaryStarted = useRef(false);
  useEffect(() => {
    if (summaryStarted.current || !selectedSummaryModel) return;
    summaryStarted.current = true;
    if (summaryModelDownloaded) return;
    setSummaryCard((card) => ({
      ...card,
      status: 'downloading',
      error: undefined,
      totalMb: card.totalMb || builtinModelSizeMb(selectedSummaryModel),
    }));
    startBackgroundDownloads({ includeSummary: true, summaryModel: selectedSummaryModel }).catch((error) =>
      setSummaryCard((card) => ({ ...card, status: 'error', error: errorText(error) })),
    );
  }, [selectedSummaryModel, summaryModelDownloaded, startBackgroundDownloads]);

  useEffect(() => {
    setSummaryCard((card) => syncSummaryCard(card, summaryModelDownloaded, summaryModel));
  }, [summaryModel, summaryModelDownloaded]);

  // The engines' reports, for the two models this step downloads only.
  useEffect(() => {
    const stops = [
      listenWhileMounted<ParakeetProgressPayload>(PARAKEET_DOWNLOAD_EVENTS.progress, ({ payload }) => {
        if (payload?.modelName !== PARAKEET_ONBOARDING_MODEL) return;
        setParakeetCard((card) => cardAfterParakeetProgress(card, payload));
        if (reportsDone(payload)) setParakeetDownloaded(true);
      }),
      listenWhileMounted<ParakeetCompletePayload>(PARAKEET_DOWNLOAD_EVENTS.complete, ({ payload }) => {
        if (payload?.modelName !== PARAKEET_ONBOARDING_MODEL) return;
        setParakeetCard((card) => ({ ...card, status: 'completed', progress: 100, error: undefined }));
        setParakeetDownloaded(true);
      }),
      listenWhileMounted<ParakeetErrorPayload>(PARAKEET_DOWNLOAD_EVENTS.error, ({ payload }) => {
        if (payload?.modelName !== PARAKEET_ONBOARDING_MODEL) return;
        setParakeetCard((card) => ({ ...card, status: 'error', error: String(payload.error ?? '') || 'Download failed' }));
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [setParakeetDownloaded]);

  useEffect(() => {
    if (!selectedSummaryModel) return;
    return listenWhileMounted<BuiltinDownloadProgress>(BUILTIN_DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
      if (payload?.model !== selectedSummaryModel) return;
      setSummaryCard((card) => cardAfterBuiltinProgress(card, payload));
      if (reportsDone(payload)) setSummaryModelDownloaded(true);
    });
  }, [selectedSummaryModel, setSummaryModelDownloaded]);

  /** Runs one retry at a time; presses until shortly after it ended are ignored. */
  const guarded = useCallback(async (attempt: () => Promise<void>) => {
    if (retrying.current) return;
    retrying.current = true;
    try {
      await attempt();
    } finally {
      setTimeout(() => {
        retrying.current = false;
      }, RETRY_GUARD_MS);
    }
  }, []);

  const retryParakeet = () =>
    guarded(async () => {
      setParakeetCard((card) => ({ ...card, ...zeroFigures, status: 'waiting', error: undefined }));
      try {
        await ParakeetSetup.retryDownload(PARAKEET_ONBOARDING_MODEL);
      } catch (error) {
        // The card says it; a toast would say the same again.
        setParakeetCard((card) => ({ ...card, status: 'error', error: errorText(error) || 'Retry failed' }));
      }
    });

  const retrySummary = () =>
    guarded(async () => {
      const model = selectedSummaryModel;
      setSummaryCard((card) => ({
        ...card,
        ...zeroFigures,
        status: 'downloading',
        error: undefined,
        totalMb: builtinModelSizeMb(model || recommendedSummaryModel),
      }));
      try {
        if (!model) throw new Error('Summary model recommendation is not ready yet');
        await BuiltinSetup.download(model);
      } catch (error) {
        setSummaryCard((card) => ({ ...card, status: 'error', error: errorText(error) || 'Retry failed' }));
      }
    });

  // Without the transcription model the person may still go on once its
  // download has failed: the sample meeting, search, review and export need
  // no model, and what does need one asks for it later.
  const parakeetFailed = !parakeetDownloaded && parakeetCard.status === 'error';

  const onContinue = async () => {
    if (completing || !(parakeetDownloaded || cardsNow.current.parakeetCard.status === 'error')) return;
    setCompleting(true);
    // The engine's own word on the model decides, whatever the events said.
    let parakeetDone = parakeetDownloaded || cardsNow.current.parakeetCard.status === 'completed';
    try {
      await ParakeetSetup.init();
      const available = Boolean(await ParakeetSetup.hasAvailableModels());
      if (available && !parakeetDone) {
        parakeetDone = true;
        setParakeetDownloaded(true);
        setParakeetCard((card) => ({ ...card, status: 'completed', progress: 100, error: undefined }));
      }
    } catch {
      // Without an answer the events' word stands.
    }
    const stillDownloading = [cardsNow.current.parakeetCard, cardsNow.current.summaryCard].some(
      (card) => card.status === 'downloading' || card.status === 'waiting',
    );
    if (stillDownloading) {
      toast.info('Downloads will continue in the background', {
        description: 'You can start using the app. Recording will be available once speech recognition is ready.',
        duration: 5000,
      });
    }
    try {
      await completeOnboarding();
      await new Promise((resolve) => setTimeout(resolve, RELOAD_DELAY_MS));
      reload();
    } catch {
      toast.error('Failed to complete setup', { description: 'Please try again.' });
      setCompleting(false);
    }
  };

  const canContinue = (parakeetDownloaded || parakeetFailed) && !completing;
  const continueLabel = !parakeetFailed
    ? 'Continue'
    : summaryCard.status === 'completed'
      ? 'Continue without the transcription model'
      : 'Continue without the missing models';
  const summaryStillLoading = parakeetDownloaded && !summaryModelDownloaded && summaryCard.status !== 'error';
  const summaryMissing = parakeetDownloaded && summaryCard.status === 'error';

  return (
    <OnboardingContainer
      title="Getting things ready"
      description="You can start using Pelko after downloading the Transcription Engine."
      step={3}
    >
      <div className="flex flex-col gap-4">
        <DownloadCard
          icon={Mic}
          name="Transcription Engine"
          sizeText={`~${PARAKEET_ONBOARDING_SIZE_MB} MB`}
          unit="MB"
          card={parakeetCard}
          onRetry={() => void retryParakeet()}
        />
        <DownloadCard
          icon={Sparkles}
          name="Summary Engine"
          sizeText={formatBuiltinModelSize(summaryModel)}
          unit="MiB"
          card={summaryCard}
          onRetry={() => void retrySummary()}
        />
        <div aria-live="polite">
          {summaryStillLoading && (
            <div className="animate-fade-in rounded-lg bg-accent p-3 text-center text-sm text-accent-foreground">
              <p className="font-medium">You can continue while this finishes</p>
              <p>Download will continue in the background.</p>
            </div>
          )}
          {(parakeetFailed || summaryMissing) && (
            <div className="animate-fade-in rounded-lg bg-accent p-3 text-center text-sm text-accent-foreground">
              <p className="font-medium">You can go on without them</p>
              <p>
                The sample meeting, search, review and export work without a model. Recording and summaries ask for
                their model when you use them, and offer its download.
              </p>
            </div>
          )}
        </div>
        <div className="flex flex-col items-center gap-2 pt-2">
          <button
            type="button"
            disabled={!canContinue}
            aria-describedby={canContinue ? undefined : 'continue-reason'}
            onClick={() => void onContinue()}
            className={`${primaryButton} w-full max-w-xs`}
          >
            {completing && <Loader2 aria-hidden className="h-4 w-4 animate-spin" />}
            {completing ? 'Finishing setup...' : continueLabel}
          </button>
          {!canContinue && !completing && (
            <p id="continue-reason" className="text-center text-xs text-muted-foreground">
              Continue is available once the Transcription Engine is downloaded.
            </p>
          )}
        </div>
      </div>
    </OnboardingContainer>
  );
}
