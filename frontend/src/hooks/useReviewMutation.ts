// One optimistic review change at a time per runner: the screen changes at
// once, and the change is undone when the back end refuses it (a warning
// naming what failed) or the call fails (a generic error).
import { useCallback, useState } from 'react';
import { toast } from '../components/ui/toast';

export interface ReviewMutationOptions {
  /** The block or action item changed; it becomes `pendingId` while the call runs. */
  key: string;
  optimistic: () => void;
  revert: () => void;
  /** Performs the call; true means the change was applied. */
  command: () => Promise<boolean | null | undefined>;
  /** Shown when the back end answers false. */
  softFailMessage: string;
}

export interface ReviewMutation {
  pendingId: string | null;
  /** Yields true when the change stands, false when it was undone. */
  run: (options: ReviewMutationOptions) => Promise<boolean>;
}

export function useReviewMutation(): ReviewMutation {
  const [pendingId, setPendingId] = useState<string | null>(null);

  const run = useCallback(async ({ key, optimistic, revert, command, softFailMessage }: ReviewMutationOptions) => {
    setPendingId(key);
    optimistic();
    try {
      const reply = await command();
      if (reply === true) return true;
      revert();
      toast.warning(softFailMessage);
      return false;
    } catch {
      revert();
      toast.error("Couldn't apply your change", { description: 'Please try again in a moment.' });
      return false;
    } finally {
      // A newer change may have taken over the runner; its spinner stays.
      setPendingId((current) => (current === key ? null : current));
    }
  }, []);

  return { pendingId, run };
}
