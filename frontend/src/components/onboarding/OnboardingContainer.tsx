import type { ReactNode } from 'react';
import { StepIndicator } from './StepIndicator';

/**
 * The frame of every step of the guide: a full-screen layer above everything,
 * a centred column with the step's progress, title, description and content.
 */
export function OnboardingContainer({
  title,
  description,
  step,
  hideProgress = false,
  children,
}: {
  title: string;
  description?: string;
  /** The step this view stands for; without it no progress is shown. */
  step?: number;
  hideProgress?: boolean;
  children: ReactNode;
}) {
  return (
    <main className="fixed inset-0 z-40 flex flex-col overflow-hidden bg-background text-foreground">
      <div className="custom-scrollbar flex-1 overflow-y-auto">
        <div className="mx-auto flex min-h-full w-full max-w-[42rem] flex-col justify-center gap-6 px-6 py-10">
          {step !== undefined && !hideProgress && <StepIndicator current={step} />}
          <header className="space-y-2 text-center">
            <h1 className="text-3xl font-semibold tracking-tight">{title}</h1>
            {description && <p className="text-base text-muted-foreground">{description}</p>}
          </header>
          <div>{children}</div>
        </div>
      </div>
    </main>
  );
}
