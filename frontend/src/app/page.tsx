// The home page: the control bar, the live transcript while a recording runs
// and, at rest, the recent meetings and the open action items.
import { lazy, Suspense, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { Copy, Globe, Loader2 } from 'lucide-react';
import { toast } from '../components/ui/toast';
import { isInDesktopShell, listenWhileMounted } from '../bridge';
import { useConfig } from '../contexts/ConfigContext';
import { RecordingStatus, useRecordingState } from '../contexts/RecordingStateContext';
import { useSidebar } from '../contexts/SidebarContext';
import { useTranscripts } from '../contexts/TranscriptContext';
import { HomeDashboard } from '../components/home/HomeDashboard';
import { OnFirstUse } from '../components/ui/OnFirstUse';
import { Hint } from '../components/ui/tooltip';
import { PermissionWarning } from '../components/home/PermissionWarning';
import { RecordingControls } from '../components/recording/RecordingControls';
import { useRecordingStop } from '../components/recording/useRecordingStop';
import { InterruptedMeetingsRecovery } from '../components/recovery/useRecoverableMeetings';
import type { ViewSegment } from '../components/transcript/TranscriptView';
import { SIDEBAR_WIDTH } from '../components/sidebar/Sidebar';
import { useAudioDeviceCheck } from '../hooks/useAudioDeviceCheck';
import { useRecordingStart } from '../hooks/useRecordingStart';
import { Analytics } from '../services/analytics';

// The live transcript (and its virtual list) loads when a recording first shows it.
const TranscriptView = lazy(() =>
  import('../components/transcript/TranscriptView').then((m) => ({ default: m.TranscriptView })),
);
const LanguageSettingsDialog = lazy(() =>
  import('../components/home/HomeDialogs').then((m) => ({ default: m.LanguageSettingsDialog })),
);
const ModelSelectorDialog = lazy(() =>
  import('../components/home/HomeDialogs').then((m) => ({ default: m.ModelSelectorDialog })),
);

export const MODEL_READY_CLOSE_MS = 1500;

interface TranscriptionErrorPayload {
  error?: string;
  userMessage?: string;
  actionable?: boolean;
}

export default function HomePage() {
  const recording = useRecordingState();
  const { status } = recording;
  const { transcriptModelConfig } = useConfig();
  const { isCollapsed } = useSidebar();
  const transcript = useTranscripts();
  const devices = useAudioDeviceCheck();

  const [isRecordingLocal, setIsRecordingLocal] = useState(false);
  const [isRecordingDisabled, setIsRecordingDisabled] = useState(false);
  const [languageSettings, setLanguageSettings] = useState(false);
  const [modelSelector, setModelSelector] = useState<{ open: boolean; message: string }>({ open: false, message: '' });

  const openModelSelector = useCallback((message: string) => setModelSelector({ open: true, message }), []);
  const closeModelSelector = useCallback(() => setModelSelector({ open: false, message: '' }), []);

  const { handleRecordingStop, setIsStopping } = useRecordingStop(setIsRecordingLocal, setIsRecordingDisabled);
  const { handleRecordingStart } = useRecordingStart({
    isRecording: isRecordingLocal,
    setIsRecording: setIsRecordingLocal,
    openModelSelector,
    setMeetingTitle: transcript.setMeetingTitle,
    clearTranscripts: transcript.clearTranscripts,
  });

  useEffect(() => {
    void Analytics.trackPageView('home');
  }, []);

  useEffect(
    () =>
      listenWhileMounted<TranscriptionErrorPayload>('transcription-error', ({ payload }) => {
        const message = payload?.userMessage ?? payload?.error ?? '';
        if (payload?.actionable) openModelSelector(message);
        else toast.error(message, { duration: 5000 });
      }),
    [openModelSelector],
  );

  const whisperModel = transcriptModelConfig.provider === 'localWhisper' ? transcriptModelConfig.model : null;
  useEffect(() => {
    if (!whisperModel) return;
    let closeTimer: ReturnType<typeof setTimeout> | undefined;
    const release = listenWhileMounted<{ modelName?: string }>('model-download-complete', ({ payload }) => {
      if (payload?.modelName !== whisperModel) return;
      toast.success('Model ready! Closing window...', { duration: MODEL_READY_CLOSE_MS });
      clearTimeout(closeTimer);
      closeTimer = setTimeout(closeModelSelector, MODEL_READY_CLOSE_MS);
    });
    return () => {
      release();
      clearTimeout(closeTimer);
    };
  }, [whisperModel, closeModelSelector]);

  const segments = useMemo<ViewSegment[]>(
    () =>
      transcript.transcripts.map((t) => ({
        id: t.id,
        timestamp: t.audio_start_time ?? 0,
        endTime: t.audio_end_time,
        text: t.text,
        confidence: t.confidence,
      })),
    [transcript.transcripts],
  );

  const atRest = status === RecordingStatus.IDLE || status === RecordingStatus.COMPLETED;
  const showPanel = !atRest || recording.isRecording || transcript.transcripts.length > 0;

  // The panel checks the devices again when it opens: one may have been plugged in since.
  const { checkDevices } = devices;
  useEffect(() => {
    if (showPanel && isInDesktopShell()) void checkDevices();
  }, [showPanel, checkDevices]);
  const isProcessing = status === RecordingStatus.PROCESSING_TRANSCRIPTS;
  // While a recording stops, its stages show over the page instead of the controls.
  const stopping = recording.stopProgress !== null;
  const showControls =
    (devices.hasMicrophone || isRecordingLocal) && !isProcessing && status !== RecordingStatus.SAVING && !stopping;
  const devicesMissing = !devices.isChecking && (!devices.hasMicrophone || !devices.hasSystemAudio);
  const warning = (
    <PermissionWarning
      hasMicrophone={devices.hasMicrophone}
      hasSystemAudio={devices.hasSystemAudio}
      isChecking={devices.isChecking}
      onRecheck={() => void devices.checkDevices()}
    />
  );

  return (
    <div className="relative h-full animate-[fade-in_0.3s_ease-out]">
      <OnFirstUse when={languageSettings}>
        <LanguageSettingsDialog
          open={languageSettings}
          onClose={() => setLanguageSettings(false)}
          isRecording={recording.isRecording}
        />
      </OnFirstUse>
      <OnFirstUse when={modelSelector.open}>
        <ModelSelectorDialog open={modelSelector.open} message={modelSelector.message} onClose={closeModelSelector} />
      </OnFirstUse>

      <InterruptedMeetingsRecovery />

      {showPanel ? (
        <section
          ref={transcript.transcriptContainerRef}
          aria-label="Live transcript"
          className="flex h-full min-h-0 flex-col"
        >
          <h1 className="sr-only">Recording</h1>
          <div className="flex justify-end gap-2 border-b bg-background px-6 py-2">
            {transcript.transcripts.length > 0 && (
              <PanelButton label="Copy" tooltip="Copy Transcript" onClick={() => void transcript.copyTranscript()}>
                <Copy aria-hidden className="size-4" />
              </PanelButton>
            )}
            {transcriptModelConfig.provider === 'localWhisper' && (
              <PanelButton label="Language" tooltip="Language" onClick={() => setLanguageSettings(true)}>
                <Globe aria-hidden className="size-4" />
              </PanelButton>
            )}
          </div>
          {!recording.isRecording && devicesMissing && <div className="mx-auto w-full max-w-4xl px-6 pt-4">{warning}</div>}
          {/* Room below the list for the control bar that floats over it. */}
          <div className="min-h-0 flex-1 pb-28">
            <Suspense fallback={null}>
              <TranscriptView
                segments={segments}
                isRecording={recording.isRecording}
                isPaused={recording.isPaused}
                isProcessing={isProcessing}
                isStopping={status === RecordingStatus.STOPPING || stopping}
                enableStreaming={recording.isRecording}
                showConfidence
              />
            </Suspense>
          </div>
        </section>
      ) : (
        // The scrolling area ends above the control bar that floats at the bottom, so no
        // line of the dashboard ever lies under it, whatever the scroll position.
        <div className={showControls ? 'h-full pb-28' : 'h-full'}>
          <HomeDashboard notice={devicesMissing && !devices.hasMicrophone ? warning : null} />
        </div>
      )}

      {showControls && (
        <div
          className="pointer-events-none fixed bottom-8 right-0 z-20 flex justify-center transition-[left] duration-300"
          style={{ left: isCollapsed ? SIDEBAR_WIDTH.collapsed : SIDEBAR_WIDTH.expanded }}
        >
          <div className="pointer-events-auto">
            <RecordingControls
              isRecording={recording.isRecording}
              isPaused={recording.isPaused}
              isRecordingDisabled={isRecordingDisabled}
              isProcessing={isProcessing}
              onStart={handleRecordingStart}
              handleRecordingStop={handleRecordingStop}
              setIsStopping={setIsStopping}
            />
          </div>
        </div>
      )}

      {isProcessing && !recording.isRecording && !stopping && (
        <ProgressNotice text="Finalizing transcription..." />
      )}
      {status === RecordingStatus.SAVING && !stopping && <ProgressNotice text="Saving transcript..." />}
    </div>
  );
}

function PanelButton({
  label,
  tooltip,
  onClick,
  children,
}: {
  label: string;
  tooltip: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Hint label={tooltip}>
      <button
        type="button"
        onClick={onClick}
        className="flex items-center gap-1.5 rounded-md border px-3 py-1.5 text-sm hover:bg-accent hover:text-accent-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring"
      >
        {children}
        {label}
      </button>
    </Hint>
  );
}

function ProgressNotice({ text }: { text: string }) {
  return (
    <div className="fixed bottom-8 left-1/2 z-20 -translate-x-1/2">
      <div role="status" className="flex items-center gap-2 rounded-full border bg-card px-4 py-2 text-sm shadow-lg">
        <Loader2 aria-hidden className="size-4 animate-spin" />
        {text}
      </div>
    </div>
  );
}
