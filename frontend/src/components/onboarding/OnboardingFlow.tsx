import { useOnboarding } from '../../contexts/OnboardingContext';
import { DownloadProgressStep } from './DownloadProgressStep';
import { SetupOverviewStep } from './SetupOverviewStep';
import { WelcomeStep } from './WelcomeStep';

/**
 * The first-run guide, shown by the shell instead of the sidebar and pages
 * until onboarding is completed: a welcome, what will be set up, then the
 * downloads of the two local models. Finishing reloads the document, after
 * which the shell shows the main interface. Nothing shows until the stored
 * status has been read, so a returning user is not shown the first step first.
 */
export function OnboardingFlow() {
  const { currentStep, phase } = useOnboarding();
  const settled = phase === 'ready' || phase === 'unreadable' || phase === 'outside';
  return (
    <div className="onboarding-flow h-full w-full" aria-busy={!settled}>
      {settled && currentStep === 1 && <WelcomeStep />}
      {settled && currentStep === 2 && <SetupOverviewStep />}
      {settled && currentStep === 3 && <DownloadProgressStep />}
    </div>
  );
}
