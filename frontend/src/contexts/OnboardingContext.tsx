// The first-run guide's state, for the whole window: which step shows, whether
// the two local models are present, the summary model the guide sets up, and
// the stored status behind them. Mounted once around every page and kept when
// the guide is finished, so that the downloads it started keep being heard.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { isInDesktopShell, listenWhileMounted } from '../bridge';
import { PARAKEET_ONBOARDING_MODEL, reportsDone } from '../logic/onboardingDownloads';
import {
  clampStep,
  ONBOARDING_FINAL_STEP,
  progressOfCompleted,
  resumeStep,
  statusToSave,
  type OnboardingProgress,
} from '../logic/onboardingSteps';
import { DatabaseService } from '../services/database';
import { storedOnboardingStatus } from '../services/firstScreen';
import { BUILTIN_DOWNLOAD_PROGRESS_EVENT, resolveSummaryModelSelection, type BuiltinDownloadProgress } from '../services/localModels';
import {
  BuiltinSetup,
  onboardingCompleted,
  OnboardingService,
  PARAKEET_DOWNLOAD_EVENTS,
  ParakeetSetup,
  type OnboardingStatus,
  type ParakeetCompletePayload,
  type ParakeetProgressPayload,
} from '../services/onboarding';

/** Saves wait this long after the last change, so that a burst of changes is one save. */
const SAVE_DELAY_MS = 1000;

/**
 * How far the stored status has been read: `reading` until the back end
 * answered; `verifying` while the models of a guide not yet finished are
 * checked; `ready` once the state stands for the stored status; `unreadable`
 * once the models are checked but the status could not be read (the guide
 * then never saves, so that it cannot replace a status it did not see);
 * `outside` in a plain browser, where nothing is asked.
 */
export type OnboardingPhase = 'reading' | 'verifying' | 'ready' | 'unreadable' | 'outside';

export interface BackgroundDownloadOptions {
  includeParakeet?: boolean;
  includeSummary?: boolean;
  summaryModel?: string;
}

export interface OnboardingContextValue {
  currentStep: number;
  completed: boolean;
  parakeetDownloaded: boolean;
  summaryModelDownloaded: boolean;
  selectedSummaryModel: string;
  recommendedSummaryModel: string;
  phase: OnboardingPhase;
  /** Whether the status read at start said the guide was finished (later completions do not change it). */
  storedCompleted: boolean;
  goToStep: (step: number) => void;
  goNext: () => void;
  setParakeetDownloaded: (downloaded: boolean) => void;
  setSummaryModelDownloaded: (downloaded: boolean) => void;
  /** Finishes the guide; rejects with the back end's error, leaving the guide where it was. */
  completeOnboarding: () => Promise<void>;
  startBackgroundDownloads: (options: BackgroundDownloadOptions) => Promise<void>;
}

const OnboardingContext = createContext<OnboardingContextValue | null>(null);

/** What a guide not yet finished finds when it checks the models against the back end. */
async function verifiedProgress(stored: OnboardingStatus | null): Promise<OnboardingProgress & { recommended: string }> {
  let parakeetDownloaded = false;
  try {
    await ParakeetSetup.init();
    parakeetDownloaded = Boolean(await ParakeetSetup.hasAvailableModels());
  } catch {
    // No engine or no answer: the model counts as missing and will be downloaded.
  }
  let recommended = '';
  let selection = { selectedSummaryModel: '', summaryModelDownloaded: false };
  try {
    recommended = (await BuiltinSetup.recommendedModel()) ?? '';
    const selectedModel = stored?.model_status?.selected_summary_model || recommended;
    const ready = selectedModel ? Boolean(await BuiltinSetup.isModelReady(selectedModel, true)) : false;
    selection = resolveSummaryModelSelection({ selectedModel, recommendedModel: recommended, selectedModelReady: ready });
  } catch {
    selection = { selectedSummaryModel: '', summaryModelDownloaded: false };
  }
  return {
    currentStep: resumeStep(stored?.current_step ?? 1),
    completed: false,
    parakeetDownloaded,
    ...selection,
    recommended,
  };
}

/**
 * A first launch has no database yet: create it with its defaults and the
 * sample meeting. Only a guide not finished does so; after it, a missing
 * database is the home page's to offer.
 */
async function prepareFirstLaunch() {
  try {
    if (await DatabaseService.checkFirstLaunch()) await DatabaseService.initializeFreshDatabase();
  } catch {
    // The guide goes on; finishing it reports a database that is still missing.
  }
}

export function OnboardingProvider({ children }: { children: ReactNode }) {
  const [phase, setPhase] = useState<OnboardingPhase>(() => (isInDesktopShell() ? 'reading' : 'outside'));
  const [storedCompleted, setStoredCompleted] = useState(false);
  const [currentStep, setCurrentStep] = useState(1);
  const [completed, setCompleted] = useState(false);
  const [parakeetDownloaded, setParakeetDownloaded] = useState(false);
  const [summaryModelDownloaded, setSummaryModelDownloaded] = useState(false);
  const [selectedSummaryModel, setSelectedSummaryModel] = useState('');
  const [recommendedSummaryModel, setRecommendedSummaryModel] = useState('');

  // Timers and late replies read these, not the render they began in.
  const latest = useRef<OnboardingProgress>({ currentStep, completed, parakeetDownloaded, summaryModelDownloaded, selectedSummaryModel });
  latest.current = { currentStep, completed, parakeetDownloaded, summaryModelDownloaded, selectedSummaryModel };
  const completing = useRef(false);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const apply = useCallback((progress: OnboardingProgress) => {
    setCurrentStep(progress.currentStep);
    setCompleted(progress.completed);
    setParakeetDownloaded(progress.parakeetDownloaded);
    setSummaryModelDownloaded(progress.summaryModelDownloaded);
    setSelectedSummaryModel(progress.selectedSummaryModel);
  }, []);

  // The stored status, read once. A finished guide is taken as stored; one not
  // finished is checked against the models the back end actually has, and a
  // first run gets its database.
  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    (async () => {
      let stored: OnboardingStatus | null = null;
      let readable = true;
      try {
        stored = await storedOnboardingStatus();
      } catch {
        // The guide starts over; what the store holds is left alone.
        readable = false;
      }
      if (!live) return;
      if (readable && onboardingCompleted(stored)) {
        apply(progressOfCompleted(stored as OnboardingStatus));
        setStoredCompleted(true);
        setPhase('ready');
        return;
      }
      setPhase('verifying');
      void prepareFirstLaunch();
      const verified = await verifiedProgress(stored);
      if (!live) return;
      apply(verified);
      setRecommendedSummaryModel(verified.recommended);
      setPhase(readable ? 'ready' : 'unreadable');
    })();
    return () => {
      live = false;
    };
  }, [apply]);

  // Progress is saved a moment after it changes, and only once the stored
  // status has been read: the initial values must never replace it. A
  // finished guide is stored by the back end's completion alone.
  useEffect(() => {
    clearTimeout(saveTimer.current);
    if (phase !== 'ready' || completed || completing.current) return;
    saveTimer.current = setTimeout(() => {
      if (completing.current || latest.current.completed) return;
      OnboardingService.saveStatus(statusToSave(latest.current)).catch(() => {
        // The next change saves again; the guide works on without it.
      });
    }, SAVE_DELAY_MS);
  }, [phase, currentStep, parakeetDownloaded, summaryModelDownloaded, completed]);
  useEffect(() => () => clearTimeout(saveTimer.current), []);

  // The downloads report their end by events, wherever the user is.
  useEffect(() => {
    if (!isInDesktopShell()) return;
    const stops = [
      listenWhileMounted<ParakeetProgressPayload>(PARAKEET_DOWNLOAD_EVENTS.progress, ({ payload }) => {
        if (payload?.modelName === PARAKEET_ONBOARDING_MODEL && reportsDone(payload)) setParakeetDownloaded(true);
      }),
      listenWhileMounted<ParakeetCompletePayload>(PARAKEET_DOWNLOAD_EVENTS.complete, ({ payload }) => {
        if (payload?.modelName === PARAKEET_ONBOARDING_MODEL) setParakeetDownloaded(true);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);
  useEffect(() => {
    if (!isInDesktopShell() || !selectedSummaryModel) return;
    return listenWhileMounted<BuiltinDownloadProgress>(BUILTIN_DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
      if (payload?.model === selectedSummaryModel && reportsDone(payload)) setSummaryModelDownloaded(true);
    });
  }, [selectedSummaryModel]);

  const goToStep = useCallback((step: number) => setCurrentStep(clampStep(step)), []);
  const goNext = useCallback(() => setCurrentStep((step) => Math.min(ONBOARDING_FINAL_STEP, step + 1)), []);

  const startBackgroundDownloads = useCallback(async ({ includeParakeet, includeSummary, summaryModel }: BackgroundDownloadOptions) => {
    const parakeet = Boolean(includeParakeet) && !latest.current.parakeetDownloaded;
    const summary = Boolean(includeSummary) && !latest.current.summaryModelDownloaded && Boolean(summaryModel);
    // Neither call is awaited: a download lasts minutes and reports by events.
    if (parakeet) {
      ParakeetSetup.download(PARAKEET_ONBOARDING_MODEL).catch((error) => {
        // The engine's error event has told the cards and the toasts.
        console.warn('Transcription model download ended with an error:', error);
      });
    }
    if (summary && summaryModel) {
      BuiltinSetup.download(summaryModel).catch(() => {
        // Its progress events carry the outcome, "Download already in progress" included.
      });
    }
  }, []);

  const completeOnboarding = useCallback(async () => {
    completing.current = true;
    clearTimeout(saveTimer.current);
    try {
      // The back end records which models are on disk; a guide finished
      // without them (no internet) leaves their downloads to the pages that
      // need them, so nothing is started again here.
      let model = latest.current.selectedSummaryModel;
      if (!model) {
        model = await BuiltinSetup.recommendedModel();
        setSelectedSummaryModel(model);
      }
      await OnboardingService.complete(model);
      setCompleted(true);
    } finally {
      completing.current = false;
    }
  }, []);

  const value = useMemo<OnboardingContextValue>(
    () => ({
      currentStep,
      completed,
      parakeetDownloaded,
      summaryModelDownloaded,
      selectedSummaryModel,
      recommendedSummaryModel,
      phase,
      storedCompleted,
      goToStep,
      goNext,
      setParakeetDownloaded,
      setSummaryModelDownloaded,
      completeOnboarding,
      startBackgroundDownloads,
    }),
    [
      currentStep,
      completed,
      parakeetDownloaded,
      summaryModelDownloaded,
      selectedSummaryModel,
      recommendedSummaryModel,
      phase,
      storedCompleted,
      goToStep,
      goNext,
      completeOnboarding,
      startBackgroundDownloads,
    ],
  );
  return <OnboardingContext.Provider value={value}>{children}</OnboardingContext.Provider>;
}

export function useOnboarding(): OnboardingContextValue {
  const value = useContext(OnboardingContext);
  if (!value) throw new Error('useOnboarding must be used within OnboardingProvider');
  return value;
}
