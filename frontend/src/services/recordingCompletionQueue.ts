// The completions of stopped recordings this window has heard of, shared by
// every instance of the stop-and-save procedure (the home page's and the
// shell's, which both react to one stop). An instance saves only the entry it
// leased, so a stop is saved once however many instances hear it; a token is
// queued once per load, however many listeners publish it.
import type { CompletionMetadata } from './meetingSave';

export type PublishResult = 'accepted' | 'duplicate' | 'invalid';

interface Entry {
  metadata: Readonly<CompletionMetadata>;
  leased: boolean;
}

export class RecordingCompletionQueue {
  private pending: Entry[] = [];
  private readonly seenTokens = new Set<string>();
  private readonly retryHandlers = new Set<() => void>();
  private reconciliationStarted = false;

  publish(metadata: CompletionMetadata): PublishResult {
    const token = metadata?.completion_token;
    if (typeof token !== 'string' || token.length === 0) return 'invalid';
    if (this.seenTokens.has(token)) return 'duplicate';
    this.seenTokens.add(token);
    this.pending.push({ metadata: Object.freeze({ ...metadata }), leased: false });
    return 'accepted';
  }

  hasPending(): boolean {
    return this.pending.some((e) => !e.leased);
  }

  hasToken(token: string): boolean {
    return this.pending.some((e) => e.metadata.completion_token === token);
  }

  claim(): Readonly<CompletionMetadata> | null {
    const entry = this.pending.find((e) => !e.leased);
    if (!entry) return null;
    entry.leased = true;
    return entry.metadata;
  }

  release(token: string): boolean {
    const entry = this.pending.find((e) => e.metadata.completion_token === token);
    if (!entry) return false;
    entry.leased = false;
    return true;
  }

  complete(token: string): boolean {
    const at = this.pending.findIndex((e) => e.metadata.completion_token === token);
    if (at < 0) return false;
    this.pending.splice(at, 1);
    return true;
  }

  registerRetryHandler(handler: () => void): () => void {
    this.retryHandlers.add(handler);
    return () => {
      this.retryHandlers.delete(handler);
    };
  }

  /** Runs the earliest-registered handler still registered; false when there is none. */
  requestRetry(): boolean {
    const first = this.retryHandlers.values().next();
    if (first.done) return false;
    first.value();
    return true;
  }

  beginRecoveryReconciliation(): boolean {
    if (this.reconciliationStarted) return false;
    this.reconciliationStarted = true;
    return true;
  }

  resetRecoveryReconciliation(): void {
    this.reconciliationStarted = false;
  }
}

/** The window's one queue. */
export const completionQueue = new RecordingCompletionQueue();
