// Replays the guided walkthrough of the sample meeting. The tour itself (its
// welcome dialog, steps and completed mark) belongs to the tour context.
import { PlayCircle } from 'lucide-react';
import { Card } from '../ui/Card';
import { focusRing } from '../ui/styles';
import { useTour } from '../../contexts/TourContext';
import { Analytics } from '../../services/analytics';

export function ProductTourCard() {
  const { replayTour } = useTour();
  const replay = () => {
    Analytics.trackButtonClick('replay_product_tour', 'settings').catch(() => {});
    replayTour();
  };
  return (
    <Card
      title="Product tour"
      description="Replay the guided walkthrough on the sample meeting — transcript, source-linked summary, and your first recording."
    >
      <button
        type="button"
        onClick={replay}
        className={`flex items-center gap-2 rounded-md border border-input px-3 py-1.5 text-sm font-medium hover:bg-accent ${focusRing}`}
      >
        <PlayCircle aria-hidden className="size-4" />
        Replay product tour
      </button>
    </Card>
  );
}
