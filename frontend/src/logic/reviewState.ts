// The review panel's local copy of a draft and what is derived from it: the
// gate of the whole-summary approval, the counts in the header and the
// changes each review operation makes (and undoes).
import type {
  BlockStatus,
  DraftActionItem,
  DraftBlock,
  SummaryDraft,
  SummaryDraftResponse,
  SummaryStatus,
} from '../services/summaryDraft';

export interface ReviewState {
  draft: SummaryDraft | null;
  actionItems: DraftActionItem[];
  status: SummaryStatus;
  /**
   * Counts the host's responses. A change still in flight when a new response
   * replaced the state must not undo anything in the new one.
   */
  generation: number;
}

export function seedReviewState(response: SummaryDraftResponse | null, generation = 0): ReviewState {
  return {
    draft: response?.draft ?? null,
    actionItems: response?.action_items ?? [],
    status: response?.status ?? 'draft',
    generation,
  };
}

export function allBlocks(draft: SummaryDraft | null): DraftBlock[] {
  return draft?.sections.flatMap((section) => section.blocks) ?? [];
}

/**
 * Why the whole summary cannot be approved now, or null when it can. The
 * first reason that applies wins; action items play no part.
 */
export function approvalBlockingReason(input: {
  approved: boolean;
  blockChangePending: boolean;
  blocks: readonly DraftBlock[];
}): string | null {
  if (input.approved) return 'This summary has already been approved.';
  if (input.blockChangePending) return 'Wait for the current block review change to finish.';
  if (input.blocks.length === 0) return 'There are no blocks to approve.';
  const live = input.blocks.filter((b) => b.status !== 'rejected');
  if (live.length === 0) return 'Every block is rejected. Restore and approve at least one block first.';
  if (live.every((b) => b.status === 'approved')) return null;
  return 'Approve (or reject) every block before approving the whole summary.';
}

/** "<n> of <m> block(s) approved", counting only blocks that are not rejected. */
export function approvedCountLabel(blocks: readonly DraftBlock[]): string {
  const live = blocks.filter((b) => b.status !== 'rejected');
  return `${live.filter((b) => b.status === 'approved').length} of ${live.length} block(s) approved`;
}

export function unapprovedItemsNotice(count: number): string {
  return count === 1
    ? '1 action item not yet approved — not included in the export.'
    : `${count} action items not yet approved — not included in the export.`;
}

export type SectionIconKind = 'summary' | 'action' | 'decision' | 'question' | 'topic' | 'list';

const ICON_RULES: readonly [SectionIconKind, readonly string[]][] = [
  ['summary', ['summary', 'overview', 'özet']],
  ['action', ['action', 'next step', 'todo']],
  ['decision', ['decision']],
  ['question', ['question']],
  ['topic', ['topic', 'chapter']],
];

export function sectionIconKind(title: string): SectionIconKind {
  const lower = title.toLowerCase();
  return ICON_RULES.find(([, words]) => words.some((w) => lower.includes(w)))?.[0] ?? 'list';
}

/** Rows of a block's edit box: one per 60 characters, at least 2. */
export function editBoxRows(text: string): number {
  return Math.max(2, Math.ceil(text.length / 60));
}

export function updateBlock(state: ReviewState, id: string, change: (block: DraftBlock) => DraftBlock): ReviewState {
  if (!state.draft) return state;
  return {
    ...state,
    draft: {
      ...state.draft,
      sections: state.draft.sections.map((section) =>
        section.blocks.some((b) => b.id === id)
          ? { ...section, blocks: section.blocks.map((b) => (b.id === id ? change(b) : b)) }
          : section,
      ),
    },
  };
}

export function updateActionItem(
  state: ReviewState,
  id: string,
  change: (item: DraftActionItem) => DraftActionItem,
): ReviewState {
  return { ...state, actionItems: state.actionItems.map((item) => (item.id === id ? change(item) : item)) };
}

/** An edit keeps the model's first wording as the original, however often the block is edited. */
export function editedBlock(block: DraftBlock, content: string): DraftBlock {
  return { ...block, content, status: 'edited', original_content: block.original_content ?? block.content };
}

export const withStatus =
  <T extends { status: BlockStatus }>(status: BlockStatus) =>
  (row: T): T => ({ ...row, status });
