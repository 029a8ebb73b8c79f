// Loads the approved action items page by page. Every load carries a request
// number and only the newest may change the list: a retry voids an earlier
// load, and leaving the page voids them all.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { isInDesktopShell } from '../../bridge';
import { listApprovedActionItems } from '../../services/actionItems';
import {
  APPROVED_ACTIONS_PAGE_SIZE,
  approvedActionsReducer,
  initialApprovedActionsState,
  type ApprovedActionsState,
} from '../../logic/approvedActions';

export interface ApprovedActions extends ApprovedActionsState {
  /** Loads the first page again, replacing the list. */
  reload: () => void;
  /** Loads the next page, when the back end has one. */
  loadMore: () => void;
}

export function useApprovedActions(): ApprovedActions {
  // Outside the desktop shell nothing is asked at start, so nothing is loading.
  const [state, dispatch] = useReducer(approvedActionsReducer, isInDesktopShell(), initialApprovedActionsState);
  const newest = useRef(0);

  const load = useCallback(async (offset: number, initial: boolean) => {
    const request = ++newest.current;
    dispatch({ type: 'started', initial });
    try {
      const page = await listApprovedActionItems(APPROVED_ACTIONS_PAGE_SIZE, offset);
      if (request === newest.current) dispatch({ type: 'loaded', initial, page });
    } catch {
      if (request === newest.current) dispatch({ type: 'failed' });
    }
  }, []);

  useEffect(() => {
    if (!isInDesktopShell()) return;
    void load(0, true);
    return () => {
      newest.current += 1;
    };
  }, [load]);

  const { nextOffset } = state;
  const reload = useCallback(() => void load(0, true), [load]);
  const loadMore = useCallback(() => {
    if (nextOffset !== null) void load(nextOffset, false);
  }, [load, nextOffset]);

  return { ...state, reload, loadMore };
}
