// The product tour's decisions without a page: where the step card goes next
// to its element, when the tour offers itself, and what counts as taken.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { placeCard, type AnchorRect, type Size } from '../../src/logic/tourCardPlacement';
import type { CardSide } from '../../src/logic/tourSteps';
import { isTourCompleted, shouldStartTour, TOUR_COMPLETED_KEY } from '../../src/contexts/TourContext';

const WINDOW = { width: 1100, height: 700 };
const CARD = { width: 320, height: 168 };

describe('the step card', () => {
  const cases: {
    name: string;
    anchor: AnchorRect;
    side: CardSide;
    card?: Size;
    viewport?: Size;
    expected: { side: CardSide; top: number; left: number };
  }[] = [
    {
      name: 'stands on the preferred side when it fits there, centred on the anchor',
      anchor: { top: 100, left: 100, width: 200, height: 100 },
      side: 'right',
      expected: { side: 'right', top: 66, left: 314 },
    },
    {
      name: 'goes below an anchor 100 px from the right edge that prefers the right',
      anchor: { top: 100, left: 700, width: 300, height: 50 },
      side: 'right',
      expected: { side: 'bottom', top: 164, left: 690 },
    },
    {
      name: 'stands left of the anchor when it prefers the left',
      anchor: { top: 200, left: 600, width: 300, height: 100 },
      side: 'left',
      expected: { side: 'left', top: 166, left: 266 },
    },
    {
      name: 'goes above when neither the preferred side nor below has room, kept inside the window',
      anchor: { top: 600, left: 900, width: 150, height: 60 },
      side: 'right',
      expected: { side: 'top', top: 418, left: 768 },
    },
    {
      name: 'takes below on a tie when no side has room, clamped to the window',
      anchor: { top: 100, left: 100, width: 200, height: 100 },
      side: 'left',
      viewport: { width: 400, height: 300 },
      expected: { side: 'bottom', top: 120, left: 40 },
    },
    {
      name: 'takes the roomiest side when no side has room',
      anchor: { top: 20, left: 20, width: 100, height: 50 },
      side: 'top',
      card: { width: 320, height: 240 },
      viewport: { width: 400, height: 300 },
      expected: { side: 'right', top: 12, left: 68 },
    },
    {
      name: 'uses 320 by 168 for a card measured as 0',
      anchor: { top: 100, left: 100, width: 200, height: 100 },
      side: 'right',
      card: { width: 0, height: 0 },
      expected: { side: 'right', top: 66, left: 314 },
    },
    {
      name: 'never starts left of the margin in a window narrower than the card',
      anchor: { top: 100, left: 50, width: 100, height: 40 },
      side: 'right',
      viewport: { width: 300, height: 700 },
      expected: { side: 'bottom', top: 154, left: 12 },
    },
  ];

  it.each(cases)('$name', ({ anchor, side, card, viewport, expected }) => {
    expect(placeCard(anchor, card ?? CARD, viewport ?? WINDOW, side)).toEqual(expected);
  });
});

describe('starting the tour by itself', () => {
  const SAMPLE = 'meeting-sample-0001';
  const DONE = { completed: true };
  const cases: {
    name: string;
    inDesktopShell?: boolean;
    completed?: boolean;
    status?: unknown;
    meetings?: string[] | 'fails';
    /** The provider goes away once the onboarding status arrived. */
    goneAfterStatus?: boolean;
    starts: boolean;
    asked: string[];
  }[] = [
    { name: 'starts after onboarding with the sample meeting there', starts: true, asked: ['status', 'meetings'] },
    { name: 'asks nothing outside the desktop shell', inDesktopShell: false, starts: false, asked: [] },
    { name: 'asks nothing once the tour was taken', completed: true, starts: false, asked: [] },
    { name: 'waits for onboarding to be finished', status: { completed: false }, starts: false, asked: ['status'] },
    { name: 'takes a missing onboarding status as unfinished', status: null, starts: false, asked: ['status'] },
    { name: 'gives up silently when the status cannot be read', status: 'fails', starts: false, asked: ['status'] },
    { name: 'does not start without the sample meeting', meetings: ['meeting-1'], starts: false, asked: ['status', 'meetings'] },
    { name: 'gives up silently when the meetings cannot be read', meetings: 'fails', starts: false, asked: ['status', 'meetings'] },
    { name: 'stops when the provider went away meanwhile', goneAfterStatus: true, starts: false, asked: ['status'] },
  ];

  it.each(cases)('$name', async ({ inDesktopShell = true, completed = false, status = DONE, meetings = ['meeting-1', SAMPLE], goneAfterStatus = false, starts, asked }) => {
    const calls: string[] = [];
    let live = true;
    const result = await shouldStartTour({
      inDesktopShell,
      completed,
      onboardingStatus: async () => {
        calls.push('status');
        if (goneAfterStatus) live = false;
        if (status === 'fails') throw 'Failed to access store';
        return status;
      },
      meetingIds: async () => {
        calls.push('meetings');
        if (meetings === 'fails') throw 'database is locked';
        return meetings;
      },
      stillWanted: () => live,
    });
    expect(result).toBe(starts);
    expect(calls).toEqual(asked);
  });
});

describe('whether the tour was taken', () => {
  afterEach(() => localStorage.clear());

  it.each([
    { stored: '1', taken: true },
    { stored: 'true', taken: false },
    { stored: '0', taken: false },
    { stored: null, taken: false },
  ])('reads $stored as taken: $taken', ({ stored, taken }) => {
    if (stored !== null) localStorage.setItem(TOUR_COMPLETED_KEY, stored);
    expect(isTourCompleted()).toBe(taken);
  });

  it('reads storage that cannot be read as not taken', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(isTourCompleted()).toBe(false);
  });
});
