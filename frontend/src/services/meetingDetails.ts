// One saved meeting as the meeting page reads it.
import { invoke } from '../bridge';

export interface TranscriptSegment {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number;
  audio_end_time?: number;
}

export interface Meeting {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  transcripts: TranscriptSegment[];
}

export interface DraftBlock {
  id: string;
  type: 'text' | 'bullet' | 'heading1' | 'heading2';
  content: string;
  source_chunk_id: string;
  status: string;
}

export interface DraftActionItem {
  id: string;
  text: string;
  assignee?: string;
  due?: string;
  status: string;
  source_chunk_id: string;
}

export interface SummaryDraftResponse {
  draft: { meeting_id: string; status: string; sections: { title: string; blocks: DraftBlock[] }[] } | null;
  status: string;
  model: string | null;
  generated_at: string | null;
  action_items: DraftActionItem[];
}

export const getMeeting = (meetingId: string) => invoke<Meeting>('api_get_meeting', { meetingId });
export const getSummaryDraft = (meetingId: string) =>
  invoke<SummaryDraftResponse>('api_get_summary_draft', { meetingId });
