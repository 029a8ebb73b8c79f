// A question put to one meeting: the back end answers only from the meeting's
// transcript and keeps only the claims it can trace to a passage of it.
import { invoke } from '../bridge';

export type AskStatus = 'answered' | 'noEvidence' | 'refused';

/** A kept line of the answer with the transcript segment it cites. */
export interface AskClaim {
  text: string;
  sourceChunkId: string;
  /** Display time of the cited segment. */
  timestamp: string;
  audioStartTime: number | null;
}

/** Why the back end removed a drafted line; other tokens may appear. */
export type DroppedReason = 'ungroundedCitation' | 'blankText' | 'duplicate' | (string & {});

export interface AskDroppedLine {
  text: string;
  sourceChunkId: string;
  reason: DroppedReason;
}

export interface AskAnswer {
  status: AskStatus;
  claims: AskClaim[];
  dropped: AskDroppedLine[];
  /** Passages retrieved for the question. */
  passagesConsidered: number;
}

interface AskReply {
  status: AskStatus;
  claims?: AskClaim[];
  dropped?: AskDroppedLine[];
  passagesConsidered?: number;
}

/** Asks the chosen model about the meeting. The reply omits the lists a status has no use for; they read as empty. */
export async function askMeeting(
  meetingId: string,
  question: string,
  modelProvider: string,
  modelName: string,
): Promise<AskAnswer> {
  const reply = await invoke<AskReply>('api_ask_meeting', { meetingId, question, modelProvider, modelName });
  return {
    status: reply.status,
    claims: reply.claims ?? [],
    dropped: reply.dropped ?? [],
    passagesConsidered: reply.passagesConsidered ?? 0,
  };
}
