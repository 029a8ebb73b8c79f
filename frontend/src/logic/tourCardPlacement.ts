// Where the tour's step card goes next to the element it points at: on the
// step's preferred side when the card fits there, else on the first side that
// fits, else on the roomiest side, and always inside the window.
import type { CardSide } from './tourSteps';

export interface AnchorRect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface CardPosition {
  top: number;
  left: number;
  side: CardSide;
}

/** Distance between the anchor and the card. */
export const CARD_GAP = 14;
/** The card keeps this far from the window's edges. */
export const EDGE_MARGIN = 12;
/** Used for a dimension the card measured as 0 (not laid out yet). */
export const FALLBACK_CARD_SIZE: Size = { width: 320, height: 168 };

const FALLBACK_ORDER: readonly CardSide[] = ['bottom', 'top', 'right', 'left'];

export function placeCard(anchor: AnchorRect, measured: Size, viewport: Size, preferred: CardSide): CardPosition {
  const card = {
    width: measured.width || FALLBACK_CARD_SIZE.width,
    height: measured.height || FALLBACK_CARD_SIZE.height,
  };
  const bottom = anchor.top + anchor.height;
  const right = anchor.left + anchor.width;
  const space: Record<CardSide, number> = {
    top: anchor.top,
    bottom: viewport.height - bottom,
    left: anchor.left,
    right: viewport.width - right,
  };
  const needed = (side: CardSide) =>
    (side === 'top' || side === 'bottom' ? card.height : card.width) + CARD_GAP + EDGE_MARGIN;

  const candidates = [preferred, ...FALLBACK_ORDER.filter((s) => s !== preferred)];
  const side =
    candidates.find((s) => space[s] >= needed(s)) ??
    // Nothing fits: the roomiest side, the first in the fallback order on a tie.
    FALLBACK_ORDER.reduce((best, s) => (space[s] > space[best] ? s : best));

  let top: number;
  let left: number;
  if (side === 'bottom' || side === 'top') {
    top = side === 'bottom' ? bottom + CARD_GAP : anchor.top - CARD_GAP - card.height;
    left = anchor.left + anchor.width / 2 - card.width / 2;
  } else {
    left = side === 'right' ? right + CARD_GAP : anchor.left - CARD_GAP - card.width;
    top = anchor.top + anchor.height / 2 - card.height / 2;
  }
  const clamp = (value: number, extent: number, window: number) =>
    Math.max(EDGE_MARGIN, Math.min(value, window - extent - EDGE_MARGIN));
  return {
    top: clamp(top, card.height, viewport.height),
    left: clamp(left, card.width, viewport.width),
    side,
  };
}
