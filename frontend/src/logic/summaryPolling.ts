// Following a running summary generation: one interval per meeting that asks
// the back end for the process's state until it settles. The sidebar's
// provider owns the registry, so a poll is not tied to one page's lifetime;
// the meeting page stops its meeting's poll when it is left.
import { errorText } from '../bridge';
import { getSummary, type SummaryReply } from '../services/summary';

export const SUMMARY_POLL_INTERVAL_MS = 5000;
/** The tick on which a poll gives up (1000 s after the start); no request is made on it. */
export const SUMMARY_POLL_TIMEOUT_TICK = 200;
export const SUMMARY_TIMEOUT_TEXT =
  'Summary generation timed out after 15 minutes. Please try again or check your model configuration.';

/** A poll reply, or an error the poller made itself (time-out, failed request). */
export type SummaryPollUpdate = SummaryReply | { status: 'error'; error: string };
export type SummaryPollHandler = (update: SummaryPollUpdate) => void;

const FINAL_STATUSES = new Set(['completed', 'error', 'failed', 'cancelled']);

export interface SummaryPolls {
  /** Meeting id → its interval timer. */
  readonly active: ReadonlyMap<string, ReturnType<typeof setInterval>>;
  start(meetingId: string, processId: string, onUpdate: SummaryPollHandler): void;
  stop(meetingId: string): void;
  stopAll(): void;
}

export function createSummaryPolls(fetchSummary: (meetingId: string) => Promise<SummaryReply> = getSummary): SummaryPolls {
  const active = new Map<string, ReturnType<typeof setInterval>>();

  const stop = (meetingId: string) => {
    const timer = active.get(meetingId);
    if (timer === undefined) return;
    clearInterval(timer);
    active.delete(meetingId);
  };

  // The process id is the meeting's own; the poll asks by meeting.
  const start = (meetingId: string, _processId: string, onUpdate: SummaryPollHandler) => {
    stop(meetingId);
    let ticks = 0;
    const timer: ReturnType<typeof setInterval> = setInterval(() => {
      ticks += 1;
      const tick = ticks;
      if (tick >= SUMMARY_POLL_TIMEOUT_TICK) {
        stop(meetingId);
        onUpdate({ status: 'error', error: SUMMARY_TIMEOUT_TEXT });
        return;
      }
      // A reply that comes back after its poll was stopped or replaced is
      // dropped: the page that asked may no longer show this meeting.
      const current = () => active.get(meetingId) === timer;
      fetchSummary(meetingId).then(
        (reply) => {
          if (!current()) return;
          const status = reply?.status;
          // An "idle" on the first tick is tolerated: the process may not be registered yet.
          if (FINAL_STATUSES.has(status) || (status === 'idle' && tick > 1)) stop(meetingId);
          onUpdate(reply);
        },
        (error: unknown) => {
          if (!current()) return;
          stop(meetingId);
          onUpdate({ status: 'error', error: errorText(error) });
        },
      );
    }, SUMMARY_POLL_INTERVAL_MS);
    active.set(meetingId, timer);
  };

  const stopAll = () => {
    for (const timer of active.values()) clearInterval(timer);
    active.clear();
  };

  return { active, start, stop, stopAll };
}
