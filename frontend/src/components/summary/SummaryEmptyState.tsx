// The summary pane when the meeting has neither a summary nor a draft.
import { useId } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { FileText, ListChecks, Sparkles } from 'lucide-react';
import { focusRing } from '../ui/styles';

export const NO_MODEL_TEXT = 'Please select a model in Settings first';

export interface SummaryEmptyStateProps {
  onGenerate: () => void;
  hasModel: boolean;
}

export function SummaryEmptyState({ onGenerate, hasModel }: SummaryEmptyStateProps) {
  const hintId = useId();
  const button = (
    <button
      type="button"
      onClick={onGenerate}
      disabled={!hasModel}
      aria-describedby={hasModel ? undefined : hintId}
      className={`inline-flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`}
    >
      <Sparkles aria-hidden className="size-4" />
      Generate Summary
    </button>
  );
  return (
    <div className="flex h-full items-center justify-center p-6">
      <div className="flex max-w-md flex-col items-center text-center [animation:pelko-enter_0.3s_ease-out]">
        <div aria-hidden className="mb-4 flex items-center gap-3 text-muted-foreground">
          <FileText className="size-7" />
          <Sparkles className="size-8 text-primary" />
          <ListChecks className="size-7" />
        </div>
        <h2 className="text-lg font-semibold">No summary yet</h2>
        <p className="mt-2 text-sm text-muted-foreground">
          Turn this transcript into a structured report — summary, key points and action items, each linked to its
          source segment.
        </p>
        <p className="mt-2 text-xs text-muted-foreground">Drafts stay on this device until you review and approve them.</p>
        <div className="mt-5">
          {hasModel ? (
            button
          ) : (
            <Tooltip.Root>
              {/* A disabled button takes no pointer or focus; the wrapper carries the tooltip. */}
              <Tooltip.Trigger asChild>
                <span tabIndex={0} className={`inline-block rounded-md ${focusRing}`}>
                  {button}
                </span>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content sideOffset={6} className="z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background">
                  {NO_MODEL_TEXT}
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          )}
        </div>
        {!hasModel && (
          <p id={hintId} className="mt-2 text-xs text-amber-700 dark:text-amber-400">
            {NO_MODEL_TEXT}
          </p>
        )}
      </div>
    </div>
  );
}
