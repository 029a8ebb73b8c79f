import type { AskDroppedLine } from '../services/ask';

const REASONS = new Map<string, string>([
  ['ungroundedCitation', 'cited a passage that was not in this meeting'],
  ['blankText', 'was empty'],
  ['duplicate', 'repeated an earlier point'],
]);

/**
 * How many drafted lines the back end removed and why, naming the first
 * line's reason only; null when nothing was removed.
 */
export function leftOutNote(dropped: readonly AskDroppedLine[]): string | null {
  if (dropped.length === 0) return null;
  const count = dropped.length === 1 ? '1 line was' : `${dropped.length} lines were`;
  const reason = REASONS.get(dropped[0].reason) ?? 'was filtered out';
  return `${count} left out because ${reason}${dropped.length > 1 ? ' (and similar)' : ''}.`;
}
