// The Action Center's list of approved action items: how pages of the back
// end's list are merged into what is shown, and how an item's meeting date,
// source time and source link read.
import type { ApprovedActionItem, ApprovedActionItemPage } from '../services/actionItems';
import { formatSearchTime } from '../services/meetings';

export const APPROVED_ACTIONS_PAGE_SIZE = 100;
export const APPROVED_ACTIONS_LOAD_ERROR = 'Approved actions could not be loaded from local storage.';

export interface ApprovedActionsState {
  items: ApprovedActionItem[];
  /** Where the next page starts; null when the back end has no further page. */
  nextOffset: number | null;
  isInitialLoading: boolean;
  isLoadingMore: boolean;
  error: string | null;
}

export const initialApprovedActionsState = (loading: boolean): ApprovedActionsState => ({
  items: [],
  nextOffset: null,
  isInitialLoading: loading,
  isLoadingMore: false,
  error: null,
});

/**
 * What happens to the list. Only the newest request's events reach the
 * reducer; the hook drops the rest.
 */
export type ApprovedActionsEvent =
  | { type: 'started'; initial: boolean }
  | { type: 'loaded'; initial: boolean; page: ApprovedActionItemPage }
  | { type: 'failed' };

export function approvedActionsReducer(state: ApprovedActionsState, event: ApprovedActionsEvent): ApprovedActionsState {
  switch (event.type) {
    case 'started':
      return event.initial
        ? { ...state, error: null, isInitialLoading: true }
        : { ...state, error: null, isLoadingMore: true };
    case 'loaded': {
      const page = event.page.items ?? [];
      return {
        items: event.initial ? page : appendUnlisted(state.items, page),
        nextOffset: event.page.hasMore ? event.page.nextOffset : null,
        isInitialLoading: false,
        isLoadingMore: false,
        error: null,
      };
    }
    case 'failed':
      // What is listed stays, and so does the offset a retry loads again.
      return { ...state, error: APPROVED_ACTIONS_LOAD_ERROR, isInitialLoading: false, isLoadingMore: false };
  }
}

/**
 * The list with the page's items it does not hold yet, in the page's order.
 * Items approved between two loads shift the back end's offsets, so a page can
 * repeat items already shown.
 */
export function appendUnlisted(listed: ApprovedActionItem[], page: ApprovedActionItem[]): ApprovedActionItem[] {
  const seen = new Set(listed.map((item) => item.id));
  const added = page.filter((item) => {
    if (seen.has(item.id)) return false;
    seen.add(item.id);
    return true;
  });
  return added.length === 0 ? listed : [...listed, ...added];
}

/** The cited moment: the segment's start as "mm:ss" or "hh:mm:ss", else the segment's timestamp text. */
export function actionSourceTime(item: Pick<ApprovedActionItem, 'audioStartTime' | 'sourceTimestamp'>): string {
  return formatSearchTime(item.audioStartTime) ?? item.sourceTimestamp;
}

/** The meeting's creation time as a medium-style date of the user's locale; text that is no date stays as it is. */
export function formatMeetingDate(createdAt: string, locale?: string): string {
  const date = new Date(createdAt);
  if (createdAt.trim() === '' || Number.isNaN(date.getTime())) return createdAt;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(date);
}

/**
 * The meeting page scrolled to the item's cited segment. `jump` must differ
 * between navigations, so that opening the same source twice scrolls twice.
 */
export function actionSourcePath(item: Pick<ApprovedActionItem, 'meetingId' | 'sourceChunkId'>, jump: string): string {
  const params = new URLSearchParams({
    id: item.meetingId,
    segment: item.sourceChunkId,
    source: 'action-center',
    jump,
  });
  return `/meeting-details?${params.toString()}`;
}
