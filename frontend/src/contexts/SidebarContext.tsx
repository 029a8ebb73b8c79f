// The sidebar's state, kept above the pages so that the meeting list, the
// current meeting and the search survive moving between routes.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { isInDesktopShell, listenWhileMounted } from '../bridge';
import { Analytics } from '../services/analytics';
import {
  isSearchableQuery,
  SearchService,
  type EvidenceSearchResult,
  type MeetingSummary,
} from '../services/meetings';
import { createSummaryPolls, type SummaryPollHandler } from '../logic/summaryPolling';
import { meetingList } from '../services/firstScreen';

export const SEARCH_DEBOUNCE_MS = 275;
export const SEARCH_FAILED = 'Search could not be completed. Please try again.';
export const NEW_CALL: MeetingSummary = { id: 'intro-call', title: '+ New Call' };

export interface SidebarItem {
  id: string;
  title: string;
  type: 'folder' | 'file';
  children?: SidebarItem[];
}

interface SidebarContextValue {
  currentMeeting: MeetingSummary;
  setCurrentMeeting: (meeting: MeetingSummary) => void;
  sidebarItems: SidebarItem[];
  isCollapsed: boolean;
  toggleCollapse: () => void;
  meetings: MeetingSummary[];
  setMeetings: (update: MeetingSummary[] | ((previous: MeetingSummary[]) => MeetingSummary[])) => void;
  isMeetingActive: boolean;
  setIsMeetingActive: (active: boolean) => void;
  handleRecordingToggle: () => void;
  searchTranscripts: (query: string) => void;
  searchResults: EvidenceSearchResult[];
  isSearching: boolean;
  searchError: string | null;
  serverAddress: string;
  setServerAddress: (address: string) => void;
  transcriptServerAddress: string;
  setTranscriptServerAddress: (address: string) => void;
  refetchMeetings: () => Promise<void>;
  /** Polls a meeting's summary process every 5 s until it settles; replaces the meeting's earlier poll. */
  startSummaryPolling: (meetingId: string, processId: string, onUpdate: SummaryPollHandler) => void;
  stopSummaryPolling: (meetingId: string) => void;
  /** Meeting id → interval timer of its running poll. */
  activeSummaryPolls: ReadonlyMap<string, ReturnType<typeof setInterval>>;
}

const SidebarContext = createContext<SidebarContextValue | null>(null);

export function SidebarProvider({ children, isRecording = false }: { children: ReactNode; isRecording?: boolean }) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [currentMeeting, setCurrentMeeting] = useState<MeetingSummary>(NEW_CALL);
  const [isCollapsed, setIsCollapsed] = useState(true);
  const [meetings, setMeetings] = useState<MeetingSummary[]>([]);
  const [isMeetingActive, setIsMeetingActive] = useState(false);
  const [searchResults, setSearchResults] = useState<EvidenceSearchResult[]>([]);
  const [isSearching, setIsSearching] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [serverAddress, setServerAddress] = useState('');
  const [transcriptServerAddress, setTranscriptServerAddress] = useState('');
  const generation = useRef(0);
  const pendingSearch = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // One registry for the provider's lifetime; every timer goes with the provider.
  const [summaryPolls] = useState(createSummaryPolls);
  const startSummaryPolling = useCallback(
    (meetingId: string, processId: string, onUpdate: SummaryPollHandler) =>
      summaryPolls.start(meetingId, processId, onUpdate),
    [summaryPolls],
  );
  const stopSummaryPolling = useCallback((meetingId: string) => summaryPolls.stop(meetingId), [summaryPolls]);
  useEffect(() => () => summaryPolls.stopAll(), [summaryPolls]);

  const refetchMeetings = useCallback(async () => {
    if (!serverAddress || !isInDesktopShell()) return;
    try {
      setMeetings(await meetingList());
      void Analytics.trackBackendConnection(true);
    } catch {
      setMeetings([]);
      void Analytics.trackBackendConnection(false);
    }
  }, [serverAddress]);

  useEffect(() => {
    // These addresses reach no server: they only say the first list load may run.
    setServerAddress('http://127.0.0.1:5167');
    setTranscriptServerAddress('ws://127.0.0.1:8178/stream');
  }, []);

  useEffect(() => {
    void refetchMeetings();
  }, [refetchMeetings]);

  useEffect(() => {
    // A database created after the window opened starts with its sample meeting.
    if (!serverAddress || !isInDesktopShell()) return;
    return listenWhileMounted('database-initialized', () => void refetchMeetings());
  }, [serverAddress, refetchMeetings]);

  useEffect(() => {
    if (pathname === '/') setCurrentMeeting(NEW_CALL);
  }, [pathname]);

  const sidebarItems = useMemo<SidebarItem[]>(
    () => [
      {
        id: 'meetings',
        title: 'Meeting Notes',
        type: 'folder',
        children: meetings.map((m) => ({ id: m.id, title: m.title, type: 'file' as const })),
      },
    ],
    // Rebuilt on every route change as well.
    [meetings, pathname],
  );

  const searchTranscripts = useCallback((query: string) => {
    const mine = ++generation.current;
    if (pendingSearch.current !== undefined) clearTimeout(pendingSearch.current);
    pendingSearch.current = undefined;
    const trimmed = query.trim();
    setSearchError(null);
    if (!trimmed || !isSearchableQuery(trimmed)) {
      setSearchResults([]);
      setIsSearching(false);
      return;
    }
    setSearchResults([]);
    setIsSearching(true);
    pendingSearch.current = setTimeout(() => {
      pendingSearch.current = undefined;
      SearchService.searchEvidence(trimmed).then(
        (hits) => {
          if (generation.current !== mine) return;
          setSearchResults(hits ?? []);
          setIsSearching(false);
        },
        () => {
          if (generation.current !== mine) return;
          setSearchResults([]);
          setSearchError(SEARCH_FAILED);
          setIsSearching(false);
        },
      );
    }, SEARCH_DEBOUNCE_MS);
  }, []);

  useEffect(
    () => () => {
      // No reply is applied after the provider is gone.
      generation.current++;
      if (pendingSearch.current !== undefined) clearTimeout(pendingSearch.current);
    },
    [],
  );

  const handleRecordingToggle = useCallback(() => {
    if (isRecording) return;
    if (pathname === '/') {
      window.dispatchEvent(new Event('start-recording-from-sidebar'));
    } else {
      try {
        sessionStorage.setItem('autoStartRecording', 'true');
      } catch {
        // The home page then simply does not start on its own.
      }
      navigate('/');
    }
    void Analytics.trackButtonClick('start_recording', 'sidebar');
  }, [isRecording, pathname, navigate]);

  const toggleCollapse = useCallback(() => setIsCollapsed((c) => !c), []);

  const value = useMemo<SidebarContextValue>(
    () => ({
      currentMeeting,
      setCurrentMeeting,
      sidebarItems,
      isCollapsed,
      toggleCollapse,
      meetings,
      setMeetings,
      isMeetingActive,
      setIsMeetingActive,
      handleRecordingToggle,
      searchTranscripts,
      searchResults,
      isSearching,
      searchError,
      serverAddress,
      setServerAddress,
      transcriptServerAddress,
      setTranscriptServerAddress,
      refetchMeetings,
      startSummaryPolling,
      stopSummaryPolling,
      activeSummaryPolls: summaryPolls.active,
    }),
    [
      currentMeeting,
      sidebarItems,
      isCollapsed,
      toggleCollapse,
      meetings,
      isMeetingActive,
      handleRecordingToggle,
      searchTranscripts,
      searchResults,
      isSearching,
      searchError,
      serverAddress,
      transcriptServerAddress,
      refetchMeetings,
      startSummaryPolling,
      stopSummaryPolling,
    ],
  );
  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}

export function useSidebar(): SidebarContextValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error('useSidebar must be used within a SidebarProvider');
  return value;
}
