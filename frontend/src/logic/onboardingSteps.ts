// The first-run guide's steps and the status it stores between runs.
import type { OnboardingStatus } from '../services/onboarding';

/** The guide's steps with a view; a step number of 4 means the guide is finished. */
export const ONBOARDING_STEPS = [
  { number: 1, title: 'Welcome' },
  { number: 2, title: 'Setup Overview' },
  { number: 3, title: 'Getting things ready' },
] as const;
export const ONBOARDING_FINAL_STEP = 4;
/** Where a stored step beyond the guide's end resumes: the downloads, which decide whether the guide can end. */
export const RESUME_STEP = 3;

/** A step number kept within 1..4. */
export function clampStep(step: number): number {
  if (!Number.isFinite(step)) return 1;
  return Math.min(ONBOARDING_FINAL_STEP, Math.max(1, Math.trunc(step)));
}

/**
 * The step a run resumes at: the stored one, except that a number above the
 * last step (left by another version of the guide) resumes at the downloads.
 */
export function resumeStep(stored: unknown): number {
  const step = typeof stored === 'number' ? stored : Number.NaN;
  if (step > ONBOARDING_FINAL_STEP) return RESUME_STEP;
  return clampStep(step);
}

export interface OnboardingProgress {
  currentStep: number;
  completed: boolean;
  parakeetDownloaded: boolean;
  summaryModelDownloaded: boolean;
  selectedSummaryModel: string;
}

const presence = (downloaded: boolean) => (downloaded ? 'downloaded' : 'not_downloaded');

/** The status the guide saves while it runs. */
export function statusToSave(progress: OnboardingProgress, now: Date = new Date()): OnboardingStatus {
  return {
    version: '1.0',
    completed: progress.completed,
    current_step: progress.currentStep,
    model_status: {
      parakeet: presence(progress.parakeetDownloaded),
      summary: presence(progress.summaryModelDownloaded),
      ...(progress.selectedSummaryModel ? { selected_summary_model: progress.selectedSummaryModel } : {}),
    },
    last_updated: now.toISOString(),
  };
}

/** What a completed stored status says; nothing is checked against the back end for it. */
export function progressOfCompleted(status: OnboardingStatus): OnboardingProgress {
  return {
    currentStep: clampStep(status.current_step),
    completed: true,
    parakeetDownloaded: status.model_status?.parakeet === 'downloaded',
    summaryModelDownloaded: status.model_status?.summary === 'downloaded',
    selectedSummaryModel: status.model_status?.selected_summary_model ?? '',
  };
}
