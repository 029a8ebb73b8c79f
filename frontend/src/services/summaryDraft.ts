// The structured summary a model drafted for a meeting, and the review
// commands that approve, edit, reject and restore its blocks and action items.
// Each method calls one command and hands back its reply unchanged: the change
// commands answer true when the change was applied and false when the back end
// refused it; a rejection means the call itself failed.
import { invoke } from '../bridge';
import type { OpenActionItem } from './actionItems';

export type SummaryStatus = 'draft' | 'approved';
export type BlockStatus = 'draft' | 'approved' | 'edited' | 'rejected';
export type BlockType = 'text' | 'bullet' | 'heading1' | 'heading2';

export interface DraftBlock {
  id: string;
  type: BlockType;
  content: string;
  /** Id of the transcript segment the block cites. */
  source_chunk_id: string;
  /** The model's own wording, present once the block was edited. */
  original_content?: string | null;
  status: BlockStatus;
}

export interface DraftSection {
  title: string;
  blocks: DraftBlock[];
}

export interface SummaryDraft {
  meeting_id: string;
  status: SummaryStatus;
  sections: DraftSection[];
}

export interface DraftActionItem {
  id: string;
  text: string;
  status: BlockStatus;
  source_chunk_id: string;
  assignee: string | null;
  due: string | null;
}

export interface SummaryDraftResponse {
  draft: SummaryDraft | null;
  status: SummaryStatus;
  model: string | null;
  template_id: string | null;
  generated_at: string | null;
  approved_at: string | null;
  approved_by: string | null;
  action_items: DraftActionItem[];
}

/** How an edit treats one optional field of an action item. */
export type FieldPatch = { op: 'keep' } | { op: 'clear' } | { op: 'set'; value: string };

/**
 * An action-item edit. The back end reads `text` as the new text (null or
 * absent keeps it); `assignee` and `due` are patches, and leaving one out keeps it.
 */
export interface EditActionItemRequest {
  text?: string | null;
  assignee?: FieldPatch;
  due?: FieldPatch;
}

export const SummaryDraftService = {
  getSummaryDraft: (meetingId: string) => invoke<SummaryDraftResponse>('api_get_summary_draft', { meetingId }),

  approveBlock: (meetingId: string, blockId: string) =>
    invoke<boolean>('api_approve_summary_block', { meetingId, blockId }),

  rejectBlock: (meetingId: string, blockId: string, reason: string) =>
    invoke<boolean>('api_reject_summary_block', { meetingId, blockId, reason }),

  editBlock: (meetingId: string, blockId: string, content: string) =>
    invoke<boolean>('api_edit_summary_block', { meetingId, blockId, content }),

  restoreBlock: (meetingId: string, blockId: string) =>
    invoke<boolean>('api_restore_summary_block', { meetingId, blockId }),

  approveSummary: (meetingId: string) => invoke<boolean>('api_approve_summary', { meetingId }),

  getOpenActionItems: (limit = 20) => invoke<OpenActionItem[]>('api_get_open_action_items', { limit }),

  approveActionItem: (itemId: string) => invoke<boolean>('api_approve_action_item', { itemId }),

  rejectActionItem: (itemId: string, reason: string) => invoke<boolean>('api_reject_action_item', { itemId, reason }),

  restoreActionItem: (itemId: string) => invoke<boolean>('api_restore_action_item', { itemId }),

  editActionItem: (itemId: string, req: EditActionItemRequest) =>
    invoke<boolean>('api_edit_action_item', { itemId, req }),
};
