// The tour over the page: everything but the step's element darkened, a ring
// around that element and the step card beside it. The layer takes every
// pointer event, so during the tour only the card's buttons act.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ArrowLeft, ArrowRight, Mic, X } from 'lucide-react';
import { useAnchorRect } from '../../hooks/useAnchorRect';
import { focusRing } from '../ui/styles';
import { placeCard, type Size } from '../../logic/tourCardPlacement';
import { anchorSelector, type TourStep } from '../../logic/tourSteps';

export interface TourOverlayProps {
  steps: readonly TourStep[];
  stepIndex: number;
  onBack: () => void;
  onNext: () => void;
  onSkip: () => void;
  onFinish: () => void;
  /** Where the anchors are searched; the whole document by default. */
  getRoot?: () => ParentNode | null;
}

const SCRIM = 'rgba(2, 6, 23, 0.60)';
const RING_OUTSET = 8;

const quietButton = `inline-flex items-center gap-1 rounded-md px-2.5 py-1.5 text-sm font-medium text-muted-foreground hover:bg-accent hover:text-accent-foreground ${focusRing}`;
const outlineButton = `inline-flex items-center gap-1 rounded-md border border-input bg-background px-2.5 py-1.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground ${focusRing}`;
const primaryButton = `inline-flex items-center gap-1 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground hover:bg-primary/90 ${focusRing}`;

function useViewport(): Size {
  const read = () => ({ width: window.innerWidth, height: window.innerHeight });
  const [size, setSize] = useState(read);
  useEffect(() => {
    const update = () => setSize(read());
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return size;
}

export function TourOverlay({ steps, stepIndex, onBack, onNext, onSkip, onFinish, getRoot }: TourOverlayProps) {
  const step = steps[stepIndex] as TourStep | undefined;
  const rect = useAnchorRect(step ? anchorSelector(step.anchor) : '', step !== undefined, getRoot);
  const viewport = useViewport();
  const card = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const [cardSize, setCardSize] = useState<Size | null>(null);

  // The card is measured once it is drawn (off-screen the first time), and again for each step.
  useLayoutEffect(() => {
    if (!card.current) return;
    const next = { width: card.current.offsetWidth, height: card.current.offsetHeight };
    setCardSize((prev) => (prev && prev.width === next.width && prev.height === next.height ? prev : next));
  }, [stepIndex, rect !== null]);

  // Keyboard users land on the step's main button.
  useEffect(() => {
    primary.current?.focus({ preventScroll: true });
  }, [stepIndex]);

  if (!step) return null;
  const last = stepIndex === steps.length - 1;
  const position = rect && cardSize ? placeCard(rect, cardSize, viewport, step.side) : null;

  let cardStyle: React.CSSProperties;
  // `translate`, not `transform`: the card's entrance animation runs on the transform.
  if (!rect) cardStyle = { top: '50%', left: '50%', translate: '-50% -50%' };
  else if (!position) cardStyle = { top: -10000, left: -10000, visibility: 'hidden' };
  else cardStyle = { top: position.top, left: position.left };

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={`Product tour, step ${stepIndex + 1} of ${steps.length}`}
      className="fixed inset-0 z-[95]"
      style={rect ? undefined : { background: SCRIM }}
      data-testid="tour-overlay"
    >
      {rect && (
        <div
          aria-hidden
          data-testid="tour-highlight"
          className="pointer-events-none fixed rounded-lg border-2 border-primary"
          style={{
            top: rect.top - RING_OUTSET,
            left: rect.left - RING_OUTSET,
            width: rect.width + 2 * RING_OUTSET,
            height: rect.height + 2 * RING_OUTSET,
            boxShadow: `0 0 0 9999px ${SCRIM}`,
          }}
        />
      )}
      <div
        ref={card}
        data-testid="tour-card"
        data-side={position?.side}
        className="animate-in fixed w-[320px] max-w-[calc(100vw-24px)] rounded-lg border bg-popover p-4 text-popover-foreground shadow-lg"
        style={cardStyle}
      >
        <div className="flex items-start justify-between gap-2">
          <p className="text-xs text-muted-foreground tabular-nums">{`Step ${stepIndex + 1} of ${steps.length}`}</p>
          <button type="button" aria-label="Skip tour" onClick={onSkip} className={`-mt-1 -mr-1 rounded p-1 text-muted-foreground hover:bg-accent hover:text-accent-foreground ${focusRing}`}>
            <X aria-hidden className="size-4" />
          </button>
        </div>
        <h2 className="mt-1 text-base font-semibold">{step.title}</h2>
        <p className="mt-1 text-sm text-muted-foreground">{step.body}</p>
        <div className="mt-4 flex items-center justify-between gap-2">
          <button type="button" onClick={onSkip} className={quietButton}>
            Skip tour
          </button>
          <div className="flex items-center gap-2">
            {stepIndex > 0 && (
              <button type="button" onClick={onBack} className={outlineButton}>
                <ArrowLeft aria-hidden className="size-4" />
                Back
              </button>
            )}
            {last ? (
              <button ref={primary} type="button" onClick={onFinish} className={primaryButton}>
                <Mic aria-hidden className="size-4" />
                Start recording
              </button>
            ) : (
              <button ref={primary} type="button" onClick={onNext} className={primaryButton}>
                Next
                <ArrowRight aria-hidden className="size-4" />
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
