// What the first screen cannot be shown without, asked of the back end as
// soon as the page's script runs rather than once the first render's effects
// get to it: the stored first-run status, which decides between the guide
// and home, and home's meeting list. Each early answer is taken once, by the
// context that would have asked for it; every later read asks again.
import { isInDesktopShell } from '../bridge';
import { getMeetings, type MeetingSummary } from './meetings';
import { OnboardingService, type OnboardingStatus } from './onboarding';

let meetings: Promise<MeetingSummary[]> | undefined;
let onboardingStatus: Promise<OnboardingStatus | null> | undefined;

export function askForTheFirstScreen(): void {
  if (!isInDesktopShell()) return;
  onboardingStatus = OnboardingService.getStatus();
  meetings = getMeetings();
  // Whoever takes an answer sees its failure; until then it is not unhandled.
  onboardingStatus.catch(() => {});
  meetings.catch(() => {});
}

function take<T>(early: Promise<T> | undefined, ask: () => Promise<T>): Promise<T> {
  return early ?? ask();
}

export function meetingList(): Promise<MeetingSummary[]> {
  const answer = take(meetings, getMeetings);
  meetings = undefined;
  return answer;
}

export function storedOnboardingStatus(): Promise<OnboardingStatus | null> {
  const answer = take(onboardingStatus, () => OnboardingService.getStatus());
  onboardingStatus = undefined;
  return answer;
}
