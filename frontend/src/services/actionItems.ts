// Action items across meetings: the approved ones the Action Center lists, and
// the open ones the home page shows (read through SummaryDraftService).
import { invoke } from '../bridge';

/** An action item that is not rejected, approved or still awaiting review. */
export interface OpenActionItem {
  id: string;
  meeting_id: string;
  meeting_title: string;
  text: string;
  assignee: string | null;
  due: string | null;
  status: string;
  source_chunk_id: string | null;
}

/** An action item a person approved, with the transcript segment it cites (which still exists). */
export interface ApprovedActionItem {
  id: string;
  meetingId: string;
  meetingTitle: string;
  meetingCreatedAt: string;
  /** The approved wording. */
  text: string;
  assignee: string | null;
  due: string | null;
  /** Always "approved" in this list. */
  reviewStatus: string;
  sourceChunkId: string;
  /** The cited segment's timestamp text. */
  sourceTimestamp: string;
  /** The cited segment's start in the recording, in seconds. */
  audioStartTime: number | null;
}

export interface ApprovedActionItemPage {
  items: ApprovedActionItem[];
  hasMore: boolean;
  /** Where the next page starts. */
  nextOffset: number;
}

export const listApprovedActionItems = (limit: number, offset: number) =>
  invoke<ApprovedActionItemPage>('api_list_approved_action_items', { limit, offset });
