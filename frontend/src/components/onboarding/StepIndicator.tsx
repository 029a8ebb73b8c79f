import { Check, Download, ListChecks, Sparkles, type LucideIcon } from 'lucide-react';
import { useOnboarding } from '../../contexts/OnboardingContext';
import { focusRing } from '../ui/styles';
import { ONBOARDING_STEPS } from '../../logic/onboardingSteps';

const STEP_ICONS: Record<number, LucideIcon> = { 1: Sparkles, 2: ListChecks, 3: Download };

/**
 * One dot per step joined by short lines: the steps done are green, carry a
 * check and lead back to themselves; the current one is larger with its icon.
 */
export function StepIndicator({ current }: { current: number }) {
  const { goToStep } = useOnboarding();
  return (
    <nav aria-label="Setup progress" className="flex justify-center">
      <ol className="flex items-center">
        {ONBOARDING_STEPS.map(({ number, title }, index) => {
          const done = number < current;
          const Icon = STEP_ICONS[number];
          return (
            <li key={number} className="flex items-center" aria-current={number === current ? 'step' : undefined}>
              {index > 0 && (
                <span
                  aria-hidden
                  className={`mx-1 h-0.5 w-8 rounded ${number - 1 < current ? 'bg-green-600' : 'bg-border'}`}
                />
              )}
              {done ? (
                <button
                  type="button"
                  onClick={() => goToStep(number)}
                  aria-label={`Back to step ${number}: ${title}`}
                  className={`flex h-7 w-7 items-center justify-center rounded-full bg-green-700 text-white hover:bg-green-800 ${focusRing}`}
                >
                  <Check aria-hidden className="h-4 w-4" />
                </button>
              ) : number === current ? (
                <span
                  className="flex h-10 w-10 items-center justify-center rounded-full bg-primary text-primary-foreground shadow"
                  aria-label={`Step ${number}: ${title}`}
                  role="img"
                >
                  <Icon aria-hidden className="h-5 w-5" />
                </span>
              ) : (
                <span
                  className="h-3 w-3 rounded-full bg-muted-foreground/40"
                  aria-label={`Step ${number}: ${title}`}
                  role="img"
                />
              )}
            </li>
          );
        })}
      </ol>
    </nav>
  );
}
