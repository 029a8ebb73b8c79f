import { useState } from 'react';
import { errorText } from '../../bridge';
import { OnboardingService, type OnboardingStatus } from '../../services/onboarding';
import { DatabaseCard } from '../DatabaseCard';
import { PageFrame } from '../ui/Card';

/** The guide's last step number: reaching it means the guide is finished. */
export const ONBOARDING_FINAL_STEP = 4;

/**
 * The first-run guide, shown by the shell instead of the sidebar and pages until
 * onboarding is completed. For now it holds the creation of the encrypted
 * database and a way on; the model downloads of the full guide come later, so
 * finishing records both models as not yet downloaded. Finishing reloads the
 * document, after which the shell shows the main interface.
 */
export function OnboardingFlow({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const [state, setState] = useState<{ saving: boolean; error?: string }>({ saving: false });

  const finish = async () => {
    setState({ saving: true });
    const status: OnboardingStatus = {
      version: '1.0',
      completed: true,
      current_step: ONBOARDING_FINAL_STEP,
      model_status: { parakeet: 'not_downloaded', summary: 'not_downloaded' },
      last_updated: new Date().toISOString(),
    };
    try {
      await OnboardingService.saveStatus(status);
      reload();
    } catch (e) {
      setState({ saving: false, error: errorText(e) });
    }
  };

  return (
    <div className="onboarding-flow h-full w-full">
      <PageFrame title="Welcome to Pelko">
        <p className="text-muted-foreground">
          Pelko records your meetings, transcribes them on this computer and drafts notes for you to review. Everything
          stays in one encrypted database on this machine.
        </p>
        <DatabaseCard />
        <div className="flex items-center gap-4">
          <button
            id="finish-onboarding"
            type="button"
            disabled={state.saving}
            onClick={() => void finish()}
            className="rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground shadow-sm hover:opacity-90 disabled:opacity-50"
          >
            Continue to Pelko
          </button>
          {state.error && (
            <p role="alert" className="text-sm text-destructive dark:text-red-400">
              Failed to complete setup: {state.error}
            </p>
          )}
        </div>
      </PageFrame>
    </div>
  );
}
