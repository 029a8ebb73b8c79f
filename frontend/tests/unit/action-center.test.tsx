// The Action Center's list: merging pages, the texts of an item, the source
// link, and replies that arrive after a newer load or after the page closed;
// the home page's open action items outside the desktop shell.
import { StrictMode, act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { mountEachTest } from './mount';
import {
  APPROVED_ACTIONS_LOAD_ERROR,
  actionSourcePath,
  actionSourceTime,
  appendUnlisted,
  approvedActionsReducer,
  formatMeetingDate,
  initialApprovedActionsState,
  type ApprovedActionsState,
} from '../../src/logic/approvedActions';
import { useApprovedActions, type ApprovedActions } from '../../src/components/actions/useApprovedActions';
import type { ApprovedActionItem, ApprovedActionItemPage } from '../../src/services/actionItems';
import { SummaryDraftService } from '../../src/services/summaryDraft';

vi.mock('../../src/contexts/SidebarContext', () => ({
  useSidebar: () => ({ meetings: [{ id: 'm1', title: 'Roadmap review' }], setCurrentMeeting: () => {} }),
}));
const { OpenActionItemsSection } = await import('../../src/components/home/HomeDashboard');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const item = (id: string, overrides: Partial<ApprovedActionItem> = {}): ApprovedActionItem => ({
  id,
  meetingId: 'm1',
  meetingTitle: 'Roadmap review',
  meetingCreatedAt: '2026-12-01T10:00:00+00:00',
  text: `do ${id}`,
  assignee: null,
  due: null,
  reviewStatus: 'approved',
  sourceChunkId: `seg-${id}`,
  sourceTimestamp: '00:01:15',
  audioStartTime: null,
  ...overrides,
});
const ids = (items: ApprovedActionItem[]) => items.map((i) => i.id);
const page = (itemIds: string[], hasMore: boolean, nextOffset = 0): ApprovedActionItemPage => ({
  items: itemIds.map((id) => item(id)),
  hasMore,
  nextOffset,
});

describe('the list state', () => {
  const listed: ApprovedActionsState = { ...initialApprovedActionsState(false), items: [item('a'), item('b')], nextOffset: 100 };

  it.each([
    ['an initial load replaces the list', { type: 'loaded', initial: true, page: page(['c'], false) }, ['c'], null, null],
    ['a further page adds only ids not listed yet', { type: 'loaded', initial: false, page: page(['b', 'c', 'a', 'd'], true, 200) }, ['a', 'b', 'c', 'd'], 200, null],
    ['a failure keeps the list and the offset to retry', { type: 'failed' }, ['a', 'b'], 100, APPROVED_ACTIONS_LOAD_ERROR],
  ] as const)('%s', (_name, event, items, nextOffset, error) => {
    const next = approvedActionsReducer({ ...listed, isLoadingMore: true }, event);
    expect(ids(next.items)).toEqual(items);
    expect(next.nextOffset).toBe(nextOffset);
    expect(next.error).toBe(error);
    expect([next.isInitialLoading, next.isLoadingMore]).toEqual([false, false]);
  });

  it.each([
    [true, [true, false]],
    [false, [false, true]],
  ])('a load (initial: %s) clears the error and raises its own flag', (initial, flags) => {
    const next = approvedActionsReducer({ ...listed, error: APPROVED_ACTIONS_LOAD_ERROR }, { type: 'started', initial });
    expect(next.error).toBeNull();
    expect([next.isInitialLoading, next.isLoadingMore]).toEqual(flags);
    expect(ids(next.items)).toEqual(['a', 'b']);
  });

  it('lists an id repeated within one page once', () => {
    expect(ids(appendUnlisted([item('a')], [item('b'), item('b'), item('a')]))).toEqual(['a', 'b']);
  });
});

describe('an item as shown', () => {
  it.each([
    [3725, '01:02:05'],
    [65, '01:05'],
    [null, '00:01:15'],
    [-1, '00:01:15'],
    [Number.NaN, '00:01:15'],
  ])('audio start %s reads %s', (audioStartTime, label) => {
    expect(actionSourceTime(item('a', { audioStartTime }))).toBe(label);
  });

  it.each([
    ['2026-12-01T10:00:00+00:00', 'Dec 1, 2026'],
    ['last Tuesday', 'last Tuesday'],
    ['', ''],
  ])('meeting created %j shows %j', (createdAt, shown) => {
    expect(formatMeetingDate(createdAt, 'en-US')).toBe(shown);
  });

  it('links to the cited segment with its parameters in order', () => {
    const path = actionSourcePath(item('a', { meetingId: 'm 1&x', sourceChunkId: 'seg/7' }), '1700000000000-2');
    expect(path).toBe('/meeting-details?id=m+1%26x&segment=seg%2F7&source=action-center&jump=1700000000000-2');
  });
});

describe('loading the list', () => {
  const view = mountEachTest();
  let calls: Record<string, unknown>[];
  let pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[];
  let hook: ApprovedActions;

  function Probe() {
    hook = useApprovedActions();
    return null;
  }

  beforeEach(() => {
    calls = [];
    pending = [];
    window.__PELKO__ = {
      invoke: (cmd: string, args: Record<string, unknown> = {}) => {
        calls.push({ cmd, ...args });
        return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      },
      listen: async () => () => {},
      emit: async () => {},
      mediaUrl: () => null,
    };
  });

  it('asks for the first 100 and drops the reply of a load a newer one replaced', async () => {
    act(() => view.root.render(<Probe />));
    expect(calls).toEqual([{ cmd: 'api_list_approved_action_items', limit: 100, offset: 0 }]);
    act(() => hook.reload());
    expect(calls).toHaveLength(2);
    await act(async () => pending[1].resolve(page(['new'], true, 100)));
    await act(async () => pending[0].resolve(page(['old'], false)));
    expect(ids(hook.items)).toEqual(['new']);
    expect(hook.nextOffset).toBe(100);
    await act(async () => hook.loadMore());
    await act(async () => pending[2].reject('disk gone'));
    expect(calls[2]).toEqual({ cmd: 'api_list_approved_action_items', limit: 100, offset: 100 });
    expect([hook.error, hook.nextOffset, ids(hook.items)]).toEqual([APPROVED_ACTIONS_LOAD_ERROR, 100, ['new']]);
  });

  it('drops the first mount reply once the strict-mode remount has loaded again', async () => {
    act(() =>
      view.root.render(
        <StrictMode>
          <Probe />
        </StrictMode>,
      ),
    );
    expect(calls).toHaveLength(2);
    await act(async () => pending[1].resolve(page(['fresh'], false)));
    await act(async () => pending[0].resolve(page(['stale'], false)));
    expect(ids(hook.items)).toEqual(['fresh']);
  });
});

describe('outside the desktop shell', () => {
  const view = mountEachTest();
  it('asks nothing: the Action Center is empty and the home page shows no open action items', () => {
    const openItems = vi.spyOn(SummaryDraftService, 'getOpenActionItems');
    let hook: ApprovedActions | undefined;
    function Probe() {
      hook = useApprovedActions();
      return <OpenActionItemsSection onOpen={() => {}} />;
    }
    act(() => view.root.render(<Probe />));
    expect([hook?.isInitialLoading, hook?.error, hook?.items]).toEqual([false, null, []]);
    expect(openItems).not.toHaveBeenCalled();
    expect(view.host.innerHTML).toBe('');
  });
});
