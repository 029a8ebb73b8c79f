import { invoke } from '../bridge';

/** The first-run guide's progress as the back end keeps it. */
export interface OnboardingStatus {
  version: string;
  completed: boolean;
  current_step: number;
  model_status: {
    parakeet: string;
    summary: string;
    selected_summary_model?: string;
  };
  last_updated: string;
}

export const OnboardingService = {
  /** The stored status, or null when the guide has not been started. */
  getStatus(): Promise<OnboardingStatus | null> {
    return invoke<OnboardingStatus | null>('get_onboarding_status');
  },
  saveStatus(status: OnboardingStatus): Promise<void> {
    return invoke<void>('save_onboarding_status_cmd', { status });
  },
};

/** Whether a reply of get_onboarding_status says the guide was finished. */
export function onboardingCompleted(status: unknown): boolean {
  return typeof status === 'object' && status !== null && (status as { completed?: unknown }).completed === true;
}
