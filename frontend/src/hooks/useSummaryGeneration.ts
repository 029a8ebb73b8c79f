// Generating a meeting's summary from the meeting page: the provider check
// before a start, the start itself, following the background process through
// the sidebar's poller, and what the page shows when it ends (the new
// summary, the previous one restored after a failed regeneration, or the
// failure).
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../components/ui/toast';
import { errorText } from '../bridge';
import { useSidebar } from '../contexts/SidebarContext';
import type { SummaryPollUpdate } from '../logic/summaryPolling';
import { Analytics } from '../services/analytics';
import type { ModelConfig } from '../services/config';
import { isOllamaNotInstalledError, OLLAMA_DOWNLOAD_URL, builtinStatusError } from '../services/localModels';
import { openLink } from '../services/config';
import { fetchAllMeetingTranscripts, type MeetingTranscriptSegment } from '../services/meetingTranscripts';
import {
  buildSummaryInput,
  cancelSummary,
  getBuiltinModelInfo,
  getOllamaModels,
  getSummary,
  isBuiltinModelReady,
  processTranscript,
  resolveGenerationSummaryLanguage,
} from '../services/summary';
import {
  hasLegacyContent,
  normalizeLegacySections,
  toStoredSummary,
  type StoredSummary,
} from '../logic/summaryFormat';

export type SummaryStatus = 'idle' | 'processing' | 'regenerating' | 'completed' | 'error';

export const SUMMARY_CHUNK_SIZE = 40000;
export const SUMMARY_CHUNK_OVERLAP = 1000;
export const DEFAULT_TEMPLATE_ID = 'standard_meeting';
const CONNECTION_REFUSED_TEXT =
  'Could not connect to LLM service. Please ensure Ollama or your configured LLM provider is running.';

/** Whether a provider and a model are both chosen. */
export function hasChosenModel(config: Pick<ModelConfig, 'provider' | 'model'> | null | undefined): boolean {
  return Boolean(config?.provider) && Boolean(config?.model);
}

/** The status line under a shown summary; none while idle. */
export function getSummaryStatusMessage(status: SummaryStatus): string {
  switch (status) {
    case 'processing':
      return 'Processing transcript...';
    case 'regenerating':
      return 'Regenerating summary...';
    case 'completed':
      return 'Summary completed';
    case 'error':
      return 'Error generating summary';
    default:
      return '';
  }
}

/** The "Ollama is not installed" toast, with the way to get it. */
export function showOllamaNotInstalledToast(): void {
  toast.error('Ollama is not installed', {
    description: 'Please download and install Ollama to use local models.',
    duration: 7000,
    action: { label: 'Download', onClick: () => void openLink(OLLAMA_DOWNLOAD_URL, 'the Ollama download page') },
  });
}

/** Failure texts that mean the provider needs a model chosen in the settings. */
function asksForModel(message: string): boolean {
  if (message.includes('model is required') || message.includes('"model":"required"')) return true;
  const lower = message.toLowerCase();
  return lower.includes('model') && lower.includes('required');
}

/**
 * The check a start makes of a local provider before it sends anything: an
 * Ollama server with at least one model, a built-in model that is downloaded
 * and intact. Answers whether the generation may go on; every refusal has
 * told the user why (and opened the model settings where they can act).
 */
export async function checkProviderBeforeStart(config: ModelConfig, openModelSettings: () => void): Promise<boolean> {
  if (config.provider === 'ollama') {
    try {
      const models = await getOllamaModels(config.ollamaEndpoint || null);
      if (!Array.isArray(models) || models.length === 0) {
        toast.error('No Ollama models found. Please download gemma3:1b from Model Settings.', { duration: 5000 });
        return false;
      }
      return true;
    } catch (error) {
      if (isOllamaNotInstalledError(errorText(error))) showOllamaNotInstalledToast();
      else
        toast.error('Failed to check Ollama models. Please ensure Ollama is running and download a model from Settings.', {
          duration: 5000,
        });
      return false;
    }
  }
  if (config.provider !== 'builtin-ai') return true;

  const model = config.model;
  if (!model) {
    toast.error('No built-in AI model selected', { description: 'Please select a model in settings', duration: 5000 });
    openModelSettings();
    return false;
  }
  try {
    if ((await isBuiltinModelReady(model, true)) === true) return true;
    const status = (await getBuiltinModelInfo(model))?.status;
    switch (status?.type) {
      case 'downloading':
        toast.info('Model download in progress', {
          description: `${model} is downloading (${status.progress}%). Please wait until download completes.`,
          duration: 5000,
        });
        return false;
      case 'not_downloaded':
        toast.error('Built-in AI model not downloaded', {
          description: `${model} needs to be downloaded. Please download it in model settings.`,
          duration: 7000,
        });
        break;
      case 'corrupted':
      case 'error': {
        const reason =
          status.type === 'corrupted' ? 'The model file is corrupted' : builtinStatusError(status) || 'The model file has an error';
        toast.error('Built-in AI model not available', { description: `${reason}. Please check model settings.`, duration: 7000 });
        break;
      }
      default:
        toast.error('Built-in AI model not ready', {
          description: 'Please ensure the model is downloaded in settings',
          duration: 5000,
        });
    }
    openModelSettings();
    return false;
  } catch (error) {
    toast.error('Failed to validate built-in AI model', { description: errorText(error), duration: 5000 });
    return false;
  }
}

export interface UseSummaryGenerationOptions {
  meeting: { id: string; title: string; created_at: string };
  modelConfig: ModelConfig;
  /** The template the toolbar selected. */
  selectedTemplate: string;
  /** The sidebar's meeting list is stale (a generated summary may have renamed the meeting). */
  onMeetingUpdated: () => void | Promise<void>;
  updateMeetingTitle: (title: string) => void;
  setAiSummary: (summary: StoredSummary | null) => void;
  /** Opens the toolbar's model settings dialog. */
  openModelSettings: () => void;
  /** Ask for a structured, source-linked draft (the meeting page always does). */
  structured?: boolean;
  /** A structured draft was written: read it again. */
  onStructuredGenerated?: () => void;
}

export interface SummaryGeneration {
  summaryStatus: SummaryStatus;
  summaryError: string | null;
  handleGenerateSummary: (customPrompt?: string) => Promise<void>;
  handleRegenerateSummary: () => Promise<void>;
  handleStopGeneration: () => Promise<void>;
  getSummaryStatusMessage: (status: SummaryStatus) => string;
  /**
   * Follows a generation that was already running when the page opened (after
   * a reload, say), as if this page had started it. `hasPreviousSummary`
   * makes it a regeneration: a failure then restores the previous summary.
   */
  resumePolling: (hasPreviousSummary: boolean) => void;
}

interface Run {
  regeneration: boolean;
  provider: string;
  model: string;
  structured: boolean;
}

const failureTitle = (regeneration: boolean) =>
  regeneration ? 'Failed to regenerate summary' : 'Failed to generate summary';

export function useSummaryGeneration(options: UseSummaryGenerationOptions): SummaryGeneration {
  const { startSummaryPolling, stopSummaryPolling } = useSidebar();
  const [summaryStatus, setSummaryStatus] = useState<SummaryStatus>('idle');
  const [summaryError, setSummaryError] = useState<string | null>(null);
  // The latest options, so that a poll started earlier reports to today's callbacks.
  const latest = useRef(options);
  latest.current = options;
  const meetingId = options.meeting.id;
  const shownMeeting = useRef(meetingId);

  // The status belongs to the meeting shown and starts afresh with the next one.
  useEffect(() => {
    if (shownMeeting.current === meetingId) return;
    shownMeeting.current = meetingId;
    setSummaryStatus('idle');
    setSummaryError(null);
  }, [meetingId]);

  const fetchTranscript = useCallback(async (id: string): Promise<MeetingTranscriptSegment[]> => {
    try {
      return await fetchAllMeetingTranscripts(id);
    } catch {
      toast.error('Failed to fetch transcripts for summary generation');
      return [];
    }
  }, []);

  const handleUpdate = useCallback(
    async (id: string, run: Run, update: SummaryPollUpdate) => {
      const stillShown = () => shownMeeting.current === id;
      if (!stillShown()) return;
      const { setAiSummary, updateMeetingTitle, onMeetingUpdated, openModelSettings, onStructuredGenerated } =
        latest.current;
      const finished = (success: boolean) =>
        void Analytics.trackSummaryGenerationCompleted(run.provider, run.model, success);

      // The back end puts the previous result back after a failure or a cancellation.
      const readPrevious = async (): Promise<StoredSummary | null> => {
        try {
          const reply = await getSummary(id);
          return reply?.data == null ? null : toStoredSummary(reply.data);
        } catch {
          return null;
        }
      };

      switch (update.status) {
        case 'cancelled': {
          const previous = await readPrevious();
          if (!stillShown()) return;
          if (previous) {
            setAiSummary(previous);
            setSummaryStatus('completed');
          } else {
            setSummaryStatus('idle');
          }
          setSummaryError(null);
          return;
        }
        case 'error':
        case 'failed': {
          const message =
            update.error || (run.regeneration ? 'Summary regeneration failed' : 'Summary generation failed');
          if (run.regeneration) {
            const previous = await readPrevious();
            if (!stillShown()) return;
            if (previous) {
              setAiSummary(previous);
              setSummaryStatus('completed');
              setSummaryError(null);
              toast.error('Failed to regenerate summary', {
                description: `${message}. Your previous summary has been restored.`,
              });
              finished(false);
              return;
            }
          }
          setSummaryError(message);
          setSummaryStatus('error');
          toast.error(failureTitle(run.regeneration), {
            description: message.includes('Connection refused') ? CONNECTION_REFUSED_TEXT : message,
          });
          if (asksForModel(message)) openModelSettings();
          finished(false);
          return;
        }
        case 'completed': {
          const reply = update as { data?: unknown; meetingName?: string | null };
          let data = reply.data;
          if (typeof data === 'string') {
            try {
              data = JSON.parse(data);
            } catch {
              data = {};
            }
          }
          if (data === null || typeof data !== 'object' || Array.isArray(data)) return;
          const result = data as Record<string, unknown>;
          const name =
            (typeof result.MeetingName === 'string' && result.MeetingName) ||
            (typeof reply.meetingName === 'string' && reply.meetingName) ||
            '';
          if (name) updateMeetingTitle(name);
          const succeeded = (summary: StoredSummary) => {
            setAiSummary(summary);
            setSummaryStatus('completed');
            toast.success('Summary generated successfully!', { description: 'Your meeting summary is ready', duration: 4000 });
            if (name) void onMeetingUpdated();
            if (run.structured) onStructuredGenerated?.();
            finished(true);
          };
          if (typeof result.markdown === 'string') {
            succeeded({ markdown: result.markdown });
          } else if (!hasLegacyContent(result)) {
            setSummaryError('Summary generation completed but returned empty content.');
            setSummaryStatus('error');
            finished(false);
          } else {
            succeeded({ sections: normalizeLegacySections(result) });
          }
          return;
        }
        default:
          // "idle", a running status, or anything else: the poll goes on or has ended by itself.
          return;
      }
    },
    [],
  );

  const follow = useCallback(
    (id: string, processId: string, run: Run) => {
      startSummaryPolling(id, processId, (update) => void handleUpdate(id, run, update));
    },
    [startSummaryPolling, handleUpdate],
  );

  const runGeneration = useCallback(
    async (text: string, texts: string[], customPrompt: string, regeneration: boolean) => {
      const { meeting, modelConfig, selectedTemplate, structured = true } = latest.current;
      const run: Run = { regeneration, provider: modelConfig.provider, model: modelConfig.model, structured };
      setSummaryStatus(regeneration ? 'regenerating' : 'processing');
      setSummaryError(null);
      try {
        if (!text.trim()) throw new Error('No transcript text available. Please add some text first.');

        const created = Date.parse(meeting.created_at);
        void Analytics.trackSummaryGenerationStarted(
          run.provider,
          run.model,
          text.length,
          Number.isNaN(created) ? undefined : (Date.now() - created) / 60000,
        );
        const trimmedPrompt = customPrompt.trim();
        if (trimmedPrompt) void Analytics.trackCustomPromptUsed(trimmedPrompt.length);

        toast.info(regeneration ? 'Regenerating summary...' : 'Generating summary...', {
          description: `Using ${run.provider}/${run.model}`,
          duration: 3000,
        });

        const summaryLanguage = await resolveGenerationSummaryLanguage(meeting.id, texts);
        const reply = await processTranscript({
          text,
          model: run.provider,
          modelName: run.model,
          meetingId: meeting.id,
          chunkSize: SUMMARY_CHUNK_SIZE,
          overlap: SUMMARY_CHUNK_OVERLAP,
          customPrompt,
          templateId: selectedTemplate || DEFAULT_TEMPLATE_ID,
          summaryLanguage,
          structured,
        });
        follow(meeting.id, reply?.process_id ?? meeting.id, run);
      } catch (error) {
        const message = errorText(error);
        setSummaryError(message);
        setSummaryStatus('error');
        toast.error(failureTitle(regeneration), { description: message });
        void Analytics.trackSummaryGenerationCompleted(run.provider, run.model, false);
      }
    },
    [follow],
  );

  const handleGenerateSummary = useCallback(
    async (customPrompt = '') => {
      const { meeting, modelConfig, openModelSettings } = latest.current;
      const segments = await fetchTranscript(meeting.id);
      if (segments.length === 0) {
        toast.error('No transcripts available for summary');
        return;
      }
      if (!(await checkProviderBeforeStart(modelConfig, openModelSettings))) return;
      const { text, texts } = buildSummaryInput(segments);
      await runGeneration(text, texts, customPrompt, false);
    },
    [fetchTranscript, runGeneration],
  );

  const handleRegenerateSummary = useCallback(async () => {
    const segments = await fetchTranscript(latest.current.meeting.id);
    if (segments.length === 0) {
      toast.error('No transcripts available for summary regeneration');
      return;
    }
    const { text, texts } = buildSummaryInput(segments);
    await runGeneration(text, texts, '', true);
  }, [fetchTranscript, runGeneration]);

  const handleStopGeneration = useCallback(async () => {
    const id = latest.current.meeting.id;
    // The request goes out first; the poll stops at once so that no late
    // update overrides the stop. A failed cancellation changes nothing here.
    const cancelling = cancelSummary(id).catch(() => {});
    stopSummaryPolling(id);
    setSummaryStatus('idle');
    setSummaryError(null);
    toast.info('Summary generation stopped', { description: 'You can generate a new summary anytime', duration: 3000 });
    await cancelling;
  }, [stopSummaryPolling]);

  const resumePolling = useCallback(
    (hasPreviousSummary: boolean) => {
      const { meeting, modelConfig, structured = true } = latest.current;
      setSummaryStatus(hasPreviousSummary ? 'regenerating' : 'processing');
      setSummaryError(null);
      follow(meeting.id, meeting.id, {
        regeneration: hasPreviousSummary,
        provider: modelConfig.provider,
        model: modelConfig.model,
        structured,
      });
    },
    [follow],
  );

  return {
    summaryStatus,
    summaryError,
    handleGenerateSummary,
    handleRegenerateSummary,
    handleStopGeneration,
    getSummaryStatusMessage,
    resumePolling,
  };
}
