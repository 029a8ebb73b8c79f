// The voices heard in one transcript segment, drawn above its text.
import type { CSSProperties } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { focusRing } from '../ui/styles';
import { speakerColor } from '../../logic/speakerMath';

/**
 * A voice's colours in both themes as CSS variables, so that the `dark:`
 * classes below pick the right one without the component knowing the theme.
 */
export function speakerColorVars(label: string, order: readonly string[]): CSSProperties {
  const light = speakerColor(label, order);
  const dark = speakerColor(label, order, true);
  return {
    '--speaker-dot': light.dot,
    '--speaker-bar': light.bar,
    '--speaker-text': light.text,
    '--speaker-dot-dark': dark.dot,
    '--speaker-bar-dark': dark.bar,
    '--speaker-text-dark': dark.text,
  } as CSSProperties;
}

export const speakerDotClass = 'bg-[color:var(--speaker-dot)] dark:bg-[color:var(--speaker-dot-dark)]';
export const speakerBarClass = 'bg-[color:var(--speaker-bar)] dark:bg-[color:var(--speaker-bar-dark)]';
export const speakerTextClass = 'text-[color:var(--speaker-text)] dark:text-[color:var(--speaker-text-dark)]';

export interface SpeakerChipsProps {
  /** Labels of the voices in the segment. */
  speakers: readonly string[];
  /** Every label in the order the voices first spoke; it decides the colours. */
  order: readonly string[];
  /** Two voices overlap inside the segment. */
  crosstalk: boolean;
}

export function SpeakerChips({ speakers, order, crosstalk }: SpeakerChipsProps) {
  if (speakers.length === 0) return null;
  return (
    <div className="mb-1 flex flex-wrap items-center gap-1" data-testid="segment-speakers">
      {speakers.map((label) => (
        <span
          key={label}
          style={speakerColorVars(label, order)}
          className={`inline-flex max-w-full items-center gap-1.5 rounded-full border px-2 py-0.5 text-xs font-medium ${speakerTextClass}`}
        >
          <span aria-hidden className={`size-2 shrink-0 rounded-full ${speakerDotClass}`} />
          <span className="truncate">{label}</span>
        </span>
      ))}
      {crosstalk && speakers.length >= 2 && (
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <span
              tabIndex={0}
              className={`rounded text-xs italic text-muted-foreground ${focusRing}`}
            >
              at the same time
            </span>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content className="z-50 rounded-md border bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md">
              Two speakers were talking at the same time here
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      )}
    </div>
  );
}
