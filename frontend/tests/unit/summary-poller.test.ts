// The summary poller: one 5-second interval per meeting, ended by a settled
// status, a failed request or the 200th tick.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createSummaryPolls,
  SUMMARY_TIMEOUT_TEXT,
  type SummaryPollUpdate,
} from '../../src/logic/summaryPolling';
import type { SummaryReply } from '../../src/services/summary';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(replies: (tick: number) => SummaryReply | Promise<SummaryReply>) {
  let calls = 0;
  const fetch = vi.fn(async () => replies(++calls));
  const polls = createSummaryPolls(fetch);
  const updates: SummaryPollUpdate[] = [];
  polls.start('m1', 'm1', (u) => updates.push(u));
  const ticks = (n: number) => vi.advanceTimersByTimeAsync(5000 * n);
  return { fetch, polls, updates, ticks };
}

describe('the summary poller', () => {
  it('makes its first request after 5 s and times out on the 200th tick without polling on it', async () => {
    const { fetch, polls, updates, ticks } = setup(() => ({ status: 'PENDING' }));
    await vi.advanceTimersByTimeAsync(4999);
    expect(fetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1 + 5000 * 198);
    expect(fetch).toHaveBeenCalledTimes(199);
    expect(polls.active.has('m1')).toBe(true);
    await ticks(1);
    expect(fetch).toHaveBeenCalledTimes(199);
    expect(polls.active.has('m1')).toBe(false);
    expect(updates.at(-1)).toEqual({ status: 'error', error: SUMMARY_TIMEOUT_TEXT });
    expect(updates).toHaveLength(200);
    await ticks(3);
    expect(fetch).toHaveBeenCalledTimes(199);
  });

  it.each([
    ['idle on the first tick is tolerated, on the second it ends', ['idle', 'idle', 'PENDING'], 2],
    ['a completed reply ends it', ['PENDING', 'completed', 'PENDING'], 2],
    ['a failed reply ends it', ['failed', 'PENDING'], 1],
    ['a cancelled reply ends it', ['PENDING', 'PENDING', 'cancelled', 'PENDING'], 3],
  ])('%s', async (_name, statuses, expectedPolls) => {
    const { fetch, polls, updates, ticks } = setup((n) => ({ status: statuses[n - 1] ?? 'PENDING' }));
    await ticks(6);
    expect(fetch).toHaveBeenCalledTimes(expectedPolls);
    expect(updates.map((u) => u.status)).toEqual(statuses.slice(0, expectedPolls));
    expect(polls.active.size).toBe(0);
  });

  it('reports a failed request as an error with its text and stops', async () => {
    const { fetch, updates, ticks } = setup(() => Promise.reject('Failed to retrieve summary: disk'));
    await ticks(3);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(updates).toEqual([{ status: 'error', error: 'Failed to retrieve summary: disk' }]);
  });

  it('a stopped poll hands no late reply over; a second start replaces the first', async () => {
    let release: (r: SummaryReply) => void = () => {};
    const { polls, updates, ticks } = setup(() => new Promise<SummaryReply>((r) => (release = r)));
    await ticks(1);
    polls.stop('m1');
    release({ status: 'completed', data: { markdown: 'x' } });
    await ticks(2);
    expect(updates).toEqual([]);

    const other: SummaryPollUpdate[] = [];
    polls.start('m2', 'm2', (u) => other.push(u));
    polls.start('m2', 'm2', (u) => other.push(u));
    expect(polls.active.size).toBe(1);
    polls.stopAll();
    expect(polls.active.size).toBe(0);
  });
});
