// One saved meeting with its whole transcript, as api_get_meeting answers.
import type { MeetingTranscriptSegment } from './meetingTranscripts';

export interface Meeting {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  transcripts: MeetingTranscriptSegment[];
}
