// The product tour over a mock of the sample meeting, each state reachable
// from the address (`?tour=welcome|1|2|3`, `&hideTarget=1` for a missing
// step-2 element) or from the toolbar. Nothing is stored and nothing pulses.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { Check, Link2, Pencil, X } from 'lucide-react';
import { TourOverlay } from '../../../components/tour/TourOverlay';
import { TourWelcomeDialog } from '../../../components/tour/TourWelcomeDialog';
import { TOUR_STEPS } from '../../../logic/tourSteps';
import { focusRing } from '../../../components/ui/styles';
import { PreviewFrame } from '../preview';

/** The welcome dialog, a step of the tour (from 0), or no tour. */
export type TourPreviewState = 'welcome' | number | null;

export function tourStateFromQuery(value: string | null): TourPreviewState {
  if (value === 'welcome') return 'welcome';
  const step = ['1', '2', '3'].indexOf(value ?? '');
  return step >= 0 ? step : null;
}

const TRANSCRIPT = [
  { at: '00:04', text: 'Okay, let’s lock the Q3 launch plan today.' },
  { at: '01:12', text: 'Engineering can ship the beta by the twentieth of August.' },
  { at: '03:40', text: 'Marketing needs two weeks for the announcement.' },
  { at: '07:55', text: 'Then we announce on the third of September.' },
  { at: '12:30', text: 'I’ll send the timeline to everyone after this call.' },
];

const toolbarButton = (on: boolean) =>
  `rounded-md border px-3 py-1.5 text-sm font-medium ${focusRing} ${
    on ? 'border-primary bg-primary text-primary-foreground' : 'border-input bg-background hover:bg-accent hover:text-accent-foreground'
  }`;

const inactiveButton = 'inline-flex size-7 items-center justify-center rounded-md border border-input bg-background text-foreground disabled:opacity-50';

function MockMeeting({ showTarget }: { showTarget: boolean }) {
  return (
    <div className="space-y-4 rounded-xl border bg-card p-5 text-card-foreground shadow-sm">
      <div>
        <h2 className="text-xl font-semibold">Sample — Q3 launch planning</h2>
        <p className="text-sm text-muted-foreground">14 segments · ~16 min · on-device</p>
      </div>
      <div className="grid gap-4 md:grid-cols-2">
        <section data-tour="transcript-panel" aria-labelledby="mock-transcript" className="rounded-lg border p-4">
          <div className="mb-3 flex items-center gap-2">
            <h3 id="mock-transcript" className="font-semibold">
              Transcript
            </h3>
            <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground tabular-nums">14</span>
          </div>
          <ul className="space-y-2 text-sm">
            {TRANSCRIPT.map((line) => (
              <li key={line.at} className="flex gap-3">
                <span className="shrink-0 font-mono text-xs text-muted-foreground tabular-nums">{line.at}</span>
                <span>{line.text}</span>
              </li>
            ))}
          </ul>
        </section>
        <section aria-labelledby="mock-summary" className="rounded-lg border p-4">
          <h3 id="mock-summary" className="font-semibold">
            Summary
          </h3>
          <p className="mt-2 rounded-md border border-amber-300 bg-amber-50 px-2 py-1 text-xs font-medium text-amber-950 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
            AI-generated · review required
          </p>
          <div className="mt-3 rounded-lg border">
            <h4 className="border-b px-3 py-2 text-sm font-semibold">Overview</h4>
            <ul>
              <li data-tour={showTarget ? 'summary-approve-block' : undefined} data-testid="mock-first-block" className="space-y-1.5 px-3 py-2.5 text-sm">
                <p>The beta ships on 20 August; the launch is announced on 3 September.</p>
                <div className="flex flex-wrap items-center gap-2">
                  <span className="rounded-full bg-green-100 px-2 py-0.5 text-xs font-medium text-green-900 dark:bg-green-950 dark:text-green-100">
                    Approved
                  </span>
                  <span className="inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs text-muted-foreground">
                    <Link2 aria-hidden className="size-3" />
                    Source
                  </span>
                  <span className="ml-auto flex gap-1">
                    <button type="button" disabled aria-label="Approve block" className={inactiveButton}>
                      <Check aria-hidden className="size-3.5" />
                    </button>
                    <button type="button" disabled aria-label="Edit block" className={inactiveButton}>
                      <Pencil aria-hidden className="size-3.5" />
                    </button>
                    <button type="button" disabled aria-label="Reject block" className={inactiveButton}>
                      <X aria-hidden className="size-3.5" />
                    </button>
                  </span>
                </div>
              </li>
              <li className="border-t px-3 py-2.5 text-sm">Marketing gets two weeks to prepare the announcement.</li>
            </ul>
          </div>
        </section>
      </div>
      <button
        type="button"
        data-tour="record-button"
        className={`rounded-md bg-red-700 px-4 py-2 text-sm font-medium text-white hover:bg-red-800 ${focusRing}`}
      >
        Start recording
      </button>
    </div>
  );
}

export default function TourPreviewPage() {
  const [params] = useSearchParams();
  const [loaded, setLoaded] = useState(false);
  const [state, setState] = useState<TourPreviewState>(null);
  const [showTarget, setShowTarget] = useState(true);
  const mock = useRef<HTMLDivElement>(null);
  const getRoot = useCallback(() => mock.current, []);

  useEffect(() => {
    setState(tourStateFromQuery(params.get('tour')));
    setShowTarget(params.get('hideTarget') !== '1');
    setLoaded(true);
  }, [params]);

  if (!loaded) {
    return (
      <PreviewFrame title="Tour preview">
        <p role="status" className="text-sm text-muted-foreground">
          Loading tour preview…
        </p>
      </PreviewFrame>
    );
  }

  const hide = () => setState(null);
  const last = TOUR_STEPS.length - 1;

  return (
    <PreviewFrame title="Tour preview">
      <div className="space-y-2">
        <div role="toolbar" aria-label="Tour state" className="flex flex-wrap items-center gap-2">
          <button type="button" aria-pressed={state === 'welcome'} className={toolbarButton(state === 'welcome')} onClick={() => setState('welcome')}>
            Welcome
          </button>
          {TOUR_STEPS.map((step, index) => (
            <button key={step.id} type="button" aria-pressed={state === index} className={toolbarButton(state === index)} onClick={() => setState(index)}>
              {`Step ${index + 1}`}
            </button>
          ))}
          <button type="button" aria-pressed={state === null} className={toolbarButton(state === null)} onClick={hide}>
            Reset
          </button>
          <button type="button" className={toolbarButton(false)} onClick={() => setShowTarget((shown) => !shown)}>
            {showTarget ? 'Step-2 target: shown' : 'Step-2 target: hidden'}
          </button>
        </div>
        <p className="font-mono text-xs text-muted-foreground">?tour=welcome · 1 · 2 · 3 · &amp;hideTarget=1</p>
      </div>

      <div ref={mock}>
        <MockMeeting showTarget={showTarget} />
      </div>

      <TourWelcomeDialog open={state === 'welcome'} onTakeTour={() => setState(0)} onSkip={hide} onDismiss={hide} />
      {typeof state === 'number' && (
        <TourOverlay
          steps={TOUR_STEPS}
          stepIndex={state}
          getRoot={getRoot}
          onBack={() => setState(Math.max(0, state - 1))}
          onNext={() => setState(Math.min(last, state + 1))}
          onSkip={hide}
          onFinish={hide}
        />
      )}
    </PreviewFrame>
  );
}
