// What the summary pane shows for one meeting: its displayed title, the
// summary held (seeded from the stored one) and the structured draft under
// review. The draft is read on entry and again on request; an answer that
// comes back after the meeting changed, or after a newer read started, is
// dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isInDesktopShell } from '../bridge';
import { SummaryDraftService, type SummaryDraftResponse } from '../services/summaryDraft';
import type { StoredSummary } from '../logic/summaryFormat';

export const DRAFT_LOAD_FAILED = 'Could not load the summary draft for review.';

/** Whether a draft response holds anything to review: a draft, or at least one action item. */
export function hasSummaryDraft(response: SummaryDraftResponse | null | undefined): boolean {
  if (!response) return false;
  return response.draft != null || (Array.isArray(response.action_items) && response.action_items.length > 0);
}

export interface MeetingSummaryState {
  meetingTitle: string;
  setMeetingTitle: (title: string) => void;
  aiSummary: StoredSummary | null;
  setAiSummary: (summary: StoredSummary | null) => void;
  draftResponse: SummaryDraftResponse | null;
  isDraftLoading: boolean;
  draftError: string | null;
  hasDraft: boolean;
  refetchDraft: () => Promise<void>;
}

export function useMeetingSummaryState(
  meeting: { id: string; title: string },
  storedSummary: StoredSummary | null,
): MeetingSummaryState {
  const [meetingTitle, setMeetingTitle] = useState(meeting.title);
  const [aiSummary, setAiSummary] = useState<StoredSummary | null>(storedSummary);
  const [draftResponse, setDraftResponse] = useState<SummaryDraftResponse | null>(null);
  const [isDraftLoading, setDraftLoading] = useState(false);
  const [draftError, setDraftError] = useState<string | null>(null);
  const shownMeeting = useRef(meeting.id);
  const reads = useRef(0);
  const seededFor = useRef(meeting.id);

  useEffect(() => setMeetingTitle(meeting.title), [meeting.title]);

  // A new meeting starts from its own stored summary.
  useEffect(() => {
    if (seededFor.current === meeting.id) return;
    seededFor.current = meeting.id;
    setAiSummary(storedSummary);
  }, [meeting.id, storedSummary]);

  const readDraft = useCallback(async (meetingId: string, keepShown: boolean) => {
    const read = ++reads.current;
    const current = () => reads.current === read && shownMeeting.current === meetingId;
    if (!keepShown) setDraftResponse(null);
    setDraftLoading(true);
    setDraftError(null);
    try {
      const response = await SummaryDraftService.getSummaryDraft(meetingId);
      if (!current()) return;
      setDraftResponse(response ?? null);
    } catch {
      if (!current()) return;
      // A first read that fails leaves no draft; a later one keeps the draft on screen.
      if (!keepShown) setDraftResponse(null);
      setDraftError(DRAFT_LOAD_FAILED);
    } finally {
      if (current()) setDraftLoading(false);
    }
  }, []);

  useEffect(() => {
    shownMeeting.current = meeting.id;
    if (!isInDesktopShell()) {
      setDraftResponse(null);
      return;
    }
    void readDraft(meeting.id, false);
  }, [meeting.id, readDraft]);

  const refetchDraft = useCallback(() => readDraft(shownMeeting.current, true), [readDraft]);

  return {
    meetingTitle,
    setMeetingTitle,
    aiSummary,
    setAiSummary,
    draftResponse,
    isDraftLoading,
    draftError,
    hasDraft: hasSummaryDraft(draftResponse),
    refetchDraft,
  };
}
