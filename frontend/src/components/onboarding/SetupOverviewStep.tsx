import { Info } from 'lucide-react';
import { Tooltip } from '../ui/tooltipParts';
import type { MouseEvent } from 'react';
import { isInDesktopShell } from '../../bridge';
import { useOnboarding } from '../../contexts/OnboardingContext';
import { openExternalUrl } from '../../services/config';
import { focusRing } from '../ui/styles';
import { OnboardingContainer } from './OnboardingContainer';
import { primaryButton } from './buttons';

/** Where people report problems with Pelko. */
export const ISSUE_TRACKER_URL = 'https://github.com/dovrane/pelko/issues';

const PROVIDERS_HINT = 'You can also select external AI providers like OpenAI, Claude, or Ollama for summary generation in settings.';

function SetupLine({ number, title, hint }: { number: number; title: string; hint?: string }) {
  return (
    <li className="flex items-center gap-2 text-sm">
      <span className="whitespace-pre">
        <span className="font-medium">{`Step ${number} :  `}</span>
        {title}
      </span>
      {hint && (
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <button
              type="button"
              aria-label="About other summary providers"
              className={`rounded-full text-muted-foreground hover:text-foreground ${focusRing}`}
            >
              <Info aria-hidden className="h-4 w-4" />
            </button>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content
              sideOffset={4}
              className="z-50 max-w-xs rounded-md border bg-popover px-3 py-2 text-xs text-popover-foreground shadow-md"
            >
              {hint}
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      )}
    </li>
  );
}

export function SetupOverviewStep() {
  const { goNext } = useOnboarding();

  // Inside the window a new window is the user's browser; the back end opens it.
  const openTracker = (e: MouseEvent<HTMLAnchorElement>) => {
    if (!isInDesktopShell()) return;
    e.preventDefault();
    openExternalUrl(ISSUE_TRACKER_URL).catch(() => window.open(ISSUE_TRACKER_URL, '_blank', 'noopener'));
  };

  return (
    <OnboardingContainer
      title="Setup Overview"
      description="Pelko requires that you download the Transcription & Summarization AI models for the software to work."
      step={2}
    >
      <div className="flex flex-col items-center gap-6">
        <ol className="w-full space-y-3 rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
          <SetupLine number={1} title="Download Transcription Engine" />
          <SetupLine number={2} title="Download Summarization Engine" hint={PROVIDERS_HINT} />
        </ol>
        <button type="button" onClick={goNext} className={`${primaryButton} w-full max-w-xs`}>
          Let's Go
        </button>
        <a
          href={ISSUE_TRACKER_URL}
          target="_blank"
          rel="noreferrer"
          onClick={openTracker}
          className={`text-xs text-link underline-offset-2 hover:underline ${focusRing}`}
        >
          Report issues on GitHub
        </a>
      </div>
    </OnboardingContainer>
  );
}
