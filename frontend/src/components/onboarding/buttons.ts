import { focusRing } from '../ui/styles';

/** The guide's main action on each step. */
export const primaryButton = `inline-flex h-11 items-center justify-center gap-2 rounded-md bg-primary px-6 text-sm font-medium text-primary-foreground shadow-sm hover:brightness-90 disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`;

/** A small secondary action inside a card. */
export const secondaryButton = `inline-flex h-8 items-center justify-center gap-1.5 rounded-md border border-input bg-background px-3 text-sm font-medium hover:bg-muted disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`;
