// The product tour of the sample meeting: offered once, by itself, the first
// time the window shows the application with the sample meeting present, and
// again whenever the user asks for it from the settings page. Only whether it
// was taken survives a reload (in localStorage).
import { createContext, lazy, Suspense, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate, type Location } from 'react-router-dom';
import { isInDesktopShell } from '../bridge';
import { OnFirstUse } from '../components/ui/OnFirstUse';
import { pulseRecordButton, SAMPLE_MEETING_ID, TOUR_STEPS, type TourAnchor } from '../logic/tourSteps';
import { getMeetings } from '../services/meetings';
import { OnboardingService, onboardingCompleted } from '../services/onboarding';

// The tour's parts load when it is offered or taken.
const TourOverlay = lazy(() => import('../components/tour/TourOverlay').then((m) => ({ default: m.TourOverlay })));
const TourWelcomeDialog = lazy(() =>
  import('../components/tour/TourWelcomeDialog').then((m) => ({ default: m.TourWelcomeDialog })),
);

export const TOUR_COMPLETED_KEY = 'pelko.onboardingTourCompleted';

/** Taken, skipped or dismissed: only the exact value "1" counts, and unreadable storage does not. */
export function isTourCompleted(): boolean {
  try {
    return localStorage.getItem(TOUR_COMPLETED_KEY) === '1';
  } catch {
    return false;
  }
}

function markTourCompleted() {
  try {
    localStorage.setItem(TOUR_COMPLETED_KEY, '1');
  } catch {
    // A tour that shows once more is better than a failure the user can do nothing about.
  }
}

function clearTourCompleted() {
  try {
    localStorage.removeItem(TOUR_COMPLETED_KEY);
  } catch {
    // As above.
  }
}

export interface TourStartChecks {
  inDesktopShell: boolean;
  completed: boolean;
  onboardingStatus: () => Promise<unknown>;
  meetingIds: () => Promise<string[]>;
  /** False once the provider that asked has gone away. */
  stillWanted: () => boolean;
}

/**
 * Whether the tour offers itself: inside the shell, not taken before, after
 * the first-run guide was finished and while the sample meeting exists. A
 * failed question means no tour, silently.
 */
export async function shouldStartTour(checks: TourStartChecks): Promise<boolean> {
  if (!checks.inDesktopShell || checks.completed) return false;
  try {
    if (!onboardingCompleted(await checks.onboardingStatus())) return false;
    if (!checks.stillWanted()) return false;
    const ids = await checks.meetingIds();
    return checks.stillWanted() && ids.includes(SAMPLE_MEETING_ID);
  } catch {
    return false;
  }
}

export type TourPhase = 'idle' | 'welcome' | 'tour';

export interface TourValue {
  replayTour: () => void;
  /** The current step's anchor while the tour runs, else null. */
  activeAnchor: TourAnchor | null;
}

const INERT: TourValue = { replayTour: () => {}, activeAnchor: null };

const TourContext = createContext<TourValue | null>(null);

export function useTour(): TourValue {
  return useContext(TourContext) ?? INERT;
}

function showsMeeting(location: Location, id?: string): boolean {
  if (!location.pathname.replace(/\/$/, '').endsWith('/meeting-details')) return false;
  const shown = new URLSearchParams(location.search).get('id');
  return id === undefined ? Boolean(shown) : shown === id;
}

export function TourProvider({ children }: { children: ReactNode }) {
  const [phase, setPhase] = useState<TourPhase>('idle');
  const [stepIndex, setStepIndex] = useState(0);
  const started = useRef(false);
  const navigate = useNavigate();
  const location = useLocation();
  // Replies arrive later; they must act on the page shown then, not on the one shown when asked.
  const here = useRef(location);
  here.current = location;

  const openMeeting = useCallback(
    (id: string) => {
      if (!showsMeeting(here.current, id)) navigate(`/meeting-details?id=${encodeURIComponent(id)}`);
    },
    [navigate],
  );

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    let live = true;
    let settled = false;
    void shouldStartTour({
      inDesktopShell: isInDesktopShell(),
      completed: isTourCompleted(),
      onboardingStatus: () => OnboardingService.getStatus(),
      meetingIds: async () => (await getMeetings()).map((m) => m.id),
      stillWanted: () => live,
    }).then((start) => {
      settled = true;
      if (!start || !live) return;
      openMeeting(SAMPLE_MEETING_ID);
      setStepIndex(0);
      setPhase('welcome');
    });
    return () => {
      live = false;
      // An attempt cut short by a remount of the same provider (a development
      // double render) may run again; a provider that is really gone never will.
      if (!settled) started.current = false;
    };
  }, [openMeeting]);

  const replayTour = useCallback(() => {
    clearTourCompleted();
    setStepIndex(0);
    setPhase('welcome');
    getMeetings().then(
      (meetings) => {
        if (meetings.some((m) => m.id === SAMPLE_MEETING_ID)) openMeeting(SAMPLE_MEETING_ID);
        else if (!showsMeeting(here.current) && meetings.length > 0) openMeeting(meetings[0].id);
      },
      () => {},
    );
  }, [openMeeting]);

  const complete = useCallback((pulse: boolean) => {
    markTourCompleted();
    setPhase('idle');
    // After the welcome dialog has closed: while it is open it keeps the focus inside itself.
    if (pulse) window.setTimeout(() => pulseRecordButton(), 0);
  }, []);

  const activeAnchor = phase === 'tour' ? (TOUR_STEPS[stepIndex]?.anchor ?? null) : null;
  const value = useMemo(() => ({ replayTour, activeAnchor }), [replayTour, activeAnchor]);

  return (
    <TourContext.Provider value={value}>
      {children}
      <OnFirstUse when={phase === 'welcome'}>
        <TourWelcomeDialog
          open={phase === 'welcome'}
          onTakeTour={() => {
            setStepIndex(0);
            setPhase('tour');
          }}
          onSkip={() => complete(true)}
          onDismiss={() => complete(false)}
        />
      </OnFirstUse>
      {phase === 'tour' && (
        <Suspense fallback={null}>
          <TourOverlay
          steps={TOUR_STEPS}
          stepIndex={stepIndex}
          onBack={() => setStepIndex((i) => Math.max(0, i - 1))}
          onNext={() => setStepIndex((i) => Math.min(TOUR_STEPS.length - 1, i + 1))}
          onSkip={() => complete(false)}
          onFinish={() => complete(true)}
          />
        </Suspense>
      )}
    </TourContext.Provider>
  );
}
