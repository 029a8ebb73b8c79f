// How much the user still had to change of what Pelko wrote, in a few plain sentences.
import { Gauge } from 'lucide-react';
import type { LearningStats } from '../../services/learning';
import { scoreSentences } from '../../logic/learnedRulesText';

export function LearningScoreSummary({ stats }: { stats: LearningStats }) {
  return (
    <div data-testid="learning-score" className="flex gap-3 rounded-md border bg-muted/40 p-3 text-sm">
      <Gauge aria-hidden className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
      <div className="space-y-1">
        {scoreSentences(stats).map((sentence) => (
          <p key={sentence}>{sentence}</p>
        ))}
      </div>
    </div>
  );
}
