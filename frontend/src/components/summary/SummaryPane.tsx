// The summary side of the meeting page: a top bar with the summary toolbar,
// the ask box, and a body that shows, in this order of precedence, the
// source-linked draft under review, a generation in progress, an older
// summary read-only, or the invitation to generate one.
import { useCallback, useEffect, useRef, type ReactNode } from 'react';
import { Loader2 } from 'lucide-react';
import { useConfig } from '../../contexts/ConfigContext';
import { useSidebar } from '../../contexts/SidebarContext';
import { useMeetingSummaryLanguage } from '../../hooks/useMeetingSummaryLanguage';
import { useMeetingSummaryState } from '../../hooks/useMeetingSummaryState';
import { hasChosenModel, useSummaryGeneration, type SummaryStatus } from '../../hooks/useSummaryGeneration';
import { useSummaryTemplates } from '../../hooks/useSummaryTemplates';
import { saveModelSettings } from '../../services/modelSettings';
import { isRunningSummaryStatus } from '../../services/summary';
import { AskMeetingPanel } from '../ask/AskMeetingPanel';
import { SummaryDocumentView } from './SummaryDocumentView';
import { SummaryEmptyState } from './SummaryEmptyState';
import { SummaryLanguageButton } from './SummaryLanguageButton';
import { SummaryToolbar } from './SummaryToolbar';
import type { StoredSummary } from '../../logic/summaryFormat';

export interface SummaryPaneProps {
  meeting: { id: string; title: string; created_at: string };
  /** At least one transcript segment is loaded. */
  hasSegments: boolean;
  /** The stored summary the page read when it opened the meeting, and the process status with it. */
  stored: { summary: StoredSummary | null; status: string | null };
  /** The summary context typed under the transcript. */
  summaryContext: string;
  /** Start one generation (with no context) once shown, then call `onAutoSummaryHandled`. */
  autoSummaryRequested: boolean;
  onAutoSummaryHandled: () => void;
  onJumpToSource: (segmentId: string) => void;
  /** A generated summary renamed the meeting. */
  onTitleChange: (title: string) => void;
  /** Drawn first in the top bar (on wide screens). */
  collapseButton?: ReactNode;
}

const STATUS_COLOURS: Record<SummaryStatus, string> = {
  idle: 'text-muted-foreground',
  processing: 'text-muted-foreground',
  regenerating: 'text-muted-foreground',
  completed: 'text-green-700 dark:text-green-400',
  error: 'text-red-700 dark:text-red-400',
};

export function SummaryPane({
  meeting,
  hasSegments,
  stored,
  summaryContext,
  autoSummaryRequested,
  onAutoSummaryHandled,
  onJumpToSource,
  onTitleChange,
  collapseButton,
}: SummaryPaneProps) {
  const { modelConfig, setModelConfig } = useConfig();
  const { refetchMeetings, setMeetings } = useSidebar();
  const state = useMeetingSummaryState(meeting, stored.summary);
  const { setMeetingTitle, setAiSummary, refetchDraft } = state;
  const templates = useSummaryTemplates();
  const language = useMeetingSummaryLanguage(meeting.id);

  // The toolbar owns the model settings dialog; the generation flow opens it through here.
  const openSettings = useRef<(() => void) | null>(null);
  const registerSettingsOpener = useCallback((open: () => void) => {
    openSettings.current = open;
  }, []);
  const openModelSettings = useCallback(() => openSettings.current?.(), []);

  const meetingId = meeting.id;
  const updateMeetingTitle = useCallback(
    (title: string) => {
      setMeetingTitle(title);
      setMeetings((list) => list.map((m) => (m.id === meetingId ? { ...m, title } : m)));
      onTitleChange(title);
    },
    [meetingId, onTitleChange, setMeetingTitle, setMeetings],
  );

  const generation = useSummaryGeneration({
    meeting,
    modelConfig,
    selectedTemplate: templates.selectedTemplate,
    onMeetingUpdated: refetchMeetings,
    updateMeetingTitle,
    setAiSummary,
    openModelSettings,
    structured: true,
    onStructuredGenerated: () => void refetchDraft(),
  });
  const { summaryStatus, handleGenerateSummary, handleRegenerateSummary, handleStopGeneration, resumePolling } =
    generation;

  // A generation the back end was already running when the meeting opened
  // (after a reload, say) is followed to its end like one started here.
  const resumedFor = useRef<string | null>(null);
  useEffect(() => {
    if (resumedFor.current === meetingId) return;
    resumedFor.current = meetingId;
    if (autoSummaryRequested || !isRunningSummaryStatus(stored.status)) return;
    resumePolling(stored.summary !== null);
  }, [meetingId, autoSummaryRequested, stored, resumePolling]);

  const autoStartedFor = useRef<string | null>(null);
  useEffect(() => {
    if (!autoSummaryRequested || !hasSegments || autoStartedFor.current === meetingId) return;
    autoStartedFor.current = meetingId;
    void handleGenerateSummary('');
    onAutoSummaryHandled();
  }, [autoSummaryRequested, hasSegments, meetingId, handleGenerateSummary, onAutoSummaryHandled]);

  const running = summaryStatus === 'processing' || summaryStatus === 'regenerating';
  const statusLine = generation.getSummaryStatusMessage(summaryStatus);

  const documentView = (structured: boolean) => (
    <SummaryDocumentView
      summaryData={state.aiSummary}
      status={summaryStatus}
      onRegenerateSummary={() => void handleRegenerateSummary()}
      meeting={{ id: meeting.id, title: state.meetingTitle, created_at: meeting.created_at }}
      structuredEnabled={structured}
      draftResponse={state.draftResponse}
      isDraftLoading={state.isDraftLoading}
      draftError={state.draftError}
      onJumpToSource={onJumpToSource}
      onSummaryApproved={() => void refetchDraft()}
      onDraftOutdated={() => void refetchDraft()}
      legacyReadOnly
    />
  );

  let body: ReactNode;
  if (state.hasDraft) {
    body = documentView(true);
  } else if (running) {
    body = (
      <div role="status" className="flex h-full flex-col items-center justify-center gap-3 text-muted-foreground">
        <Loader2 aria-hidden className="size-8 animate-spin text-primary" />
        <p className="text-sm">Generating AI Summary...</p>
      </div>
    );
  } else if (state.aiSummary) {
    body = hasSegments ? (
      <div className="space-y-3">
        {documentView(false)}
        {summaryStatus !== 'idle' && (
          <p role="status" className={`text-sm ${STATUS_COLOURS[summaryStatus]}`}>
            {statusLine}
          </p>
        )}
      </div>
    ) : null;
  } else {
    body = (
      <SummaryEmptyState
        onGenerate={() => void handleGenerateSummary(summaryContext)}
        hasModel={hasChosenModel(modelConfig)}
      />
    );
  }

  return (
    <section aria-label="Summary" spellCheck={false} className="flex h-full min-h-0 flex-col bg-background">
      <div className="flex min-h-12 items-center gap-2 border-b px-3 py-2">
        {collapseButton}
        <div className="min-w-0 flex-1 overflow-x-auto">
          <div className="flex w-max min-w-full justify-end p-0.5">
            <SummaryToolbar
              modelConfig={modelConfig}
              setModelConfig={setModelConfig}
              onSaveModelConfig={saveModelSettings}
              onGenerateSummary={handleGenerateSummary}
              onStopGeneration={handleStopGeneration}
              customPrompt={summaryContext}
              summaryStatus={summaryStatus}
              availableTemplates={templates.availableTemplates}
              selectedTemplate={templates.selectedTemplate}
              onTemplateSelect={templates.handleTemplateSelection}
              hasTranscripts={hasSegments}
              hasSummary={state.aiSummary !== null || state.hasDraft}
              onOpenModelSettings={registerSettingsOpener}
              languageSlot={hasSegments ? <SummaryLanguageButton state={language} /> : null}
            />
          </div>
        </div>
      </div>
      {hasSegments && (
        <div className="px-4 pt-3">
          <div className="mx-auto w-full max-w-3xl">
            <AskMeetingPanel
              meetingId={meeting.id}
              modelProvider={modelConfig.provider}
              modelName={modelConfig.model}
              onJumpToSource={onJumpToSource}
            />
          </div>
        </div>
      )}
      <div className="custom-scrollbar min-h-0 flex-1 overflow-y-auto p-4">{body}</div>
    </section>
  );
}
