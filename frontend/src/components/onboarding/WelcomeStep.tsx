import { Lock, Sparkles, WifiOff } from 'lucide-react';
import { useOnboarding } from '../../contexts/OnboardingContext';
import { OnboardingContainer } from './OnboardingContainer';
import { primaryButton } from './buttons';

const FEATURES = [
  { icon: Lock, text: 'Your data never leaves your device' },
  { icon: Sparkles, text: 'Intelligent summaries & insights' },
  { icon: WifiOff, text: 'Works offline, no cloud required' },
];

export function WelcomeStep() {
  const { goNext } = useOnboarding();
  return (
    <OnboardingContainer
      title="Welcome to Pelko"
      description="Record. Transcribe. Summarize. All on your device."
      step={1}
      hideProgress
    >
      <div className="flex flex-col items-center gap-6">
        <ul className="w-full space-y-3 rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
          {FEATURES.map(({ icon: Icon, text }) => (
            <li key={text} className="flex items-center gap-3">
              <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-accent text-accent-foreground">
                <Icon aria-hidden className="h-4 w-4" />
              </span>
              <span className="text-sm">{text}</span>
            </li>
          ))}
        </ul>
        <button type="button" onClick={goNext} className={`${primaryButton} w-full max-w-xs`}>
          Get Started
        </button>
        <p className="text-sm text-muted-foreground">Takes less than 3 minutes</p>
      </div>
    </OnboardingContainer>
  );
}
