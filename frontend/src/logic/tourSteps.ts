// What the product tour says and where it points. Elements of other pages mark
// the places with the `data-tour` attribute; a step names the attribute's value.

export type TourAnchor = 'transcript-panel' | 'summary-approve-block' | 'record-button';
export type CardSide = 'top' | 'bottom' | 'left' | 'right';

export interface TourStep {
  id: 'transcript' | 'summary' | 'record';
  anchor: TourAnchor;
  /** Where the card goes when there is room there. */
  side: CardSide;
  title: string;
  body: string;
}

/** The meeting a fresh installation holds, which the tour walks through. */
export const SAMPLE_MEETING_ID = 'meeting-sample-0001';

export const TOUR_STEPS: readonly TourStep[] = [
  {
    id: 'transcript',
    anchor: 'transcript-panel',
    side: 'right',
    title: 'Everything starts with the transcript.',
    body: 'Every word is captured locally and timestamped.',
  },
  {
    id: 'summary',
    anchor: 'summary-approve-block',
    side: 'left',
    title: 'Pelko drafts a summary, but you stay in control.',
    body: 'Nothing is final until you approve it — and every point links back to the exact moment it came from.',
  },
  {
    id: 'record',
    anchor: 'record-button',
    side: 'right',
    title: "When you're ready, start your own recording here.",
    body: "That's it.",
  },
];

export const WELCOME_TEXT = {
  title: 'This is what Pelko does.',
  body: "Here's a sample meeting we prepared. Pelko turned a recording into a searchable transcript and a source-linked, human-approved summary — all on your device. Take a quick tour, or jump straight into your first recording.",
  take: 'Take a 30-second tour',
  skip: 'Skip — start my own recording',
  footer: 'You can replay this anytime from Settings.',
} as const;

/** The selector that finds an anchor: the attribute with the value in double quotes. */
export function anchorSelector(anchor: string): string {
  return `[data-tour="${anchor}"]`;
}

/**
 * Points the user at the record button without starting anything: brings the
 * first one into view, focuses it and lets it pulse twice.
 */
export function pulseRecordButton(root: ParentNode = document): void {
  const button = root.querySelector<HTMLElement>(anchorSelector('record-button'));
  if (!button) return;
  button.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  button.focus({ preventScroll: true });
  button.classList.add('pelko-tour-pulse');
  // Two 1.2 s cycles; removing the class lets a later pulse play again.
  window.setTimeout(() => button.classList.remove('pelko-tour-pulse'), 2400);
}
