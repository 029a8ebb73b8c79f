// Action items across meetings.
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

export const getOpenActionItems = (limit: number) => invoke<OpenActionItem[]>('api_get_open_action_items', { limit });
