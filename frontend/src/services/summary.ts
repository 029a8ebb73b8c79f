// Summary generation as the meeting page drives it: typed wrappers of the
// generation, template and built-in model commands, the transcript text a
// generation is given, the language it is asked for, and the stored summary
// a meeting opens with.
import { toast } from '../components/ui/toast';
import { invoke } from '../bridge';
import {
  detectAndSaveSummaryLanguage,
  getMeetingDetectedSummaryLanguage,
  getMeetingSummaryLanguage,
} from './config';
import { getOllamaModels, type BuiltinModel } from './localModels';
import { formatSourceTimestamp, type MeetingTranscriptSegment } from './meetingTranscripts';
import { toStoredSummary, type StoredSummary } from '../logic/summaryFormat';

export { getOllamaModels };

// --- Commands ----------------------------------------------------------------------

export interface ProcessTranscriptArgs {
  text: string;
  /** The provider token ("ollama", "builtin-ai", "openai", …). */
  model: string;
  modelName: string;
  meetingId: string;
  chunkSize: number;
  overlap: number;
  customPrompt: string;
  templateId: string;
  summaryLanguage: string | null;
  structured: boolean;
}

export interface ProcessTranscriptReply {
  message: string;
  process_id: string;
}

/** Starts a generation in the background; the reply comes at once. */
export const processTranscript = (args: ProcessTranscriptArgs) =>
  invoke<ProcessTranscriptReply>('api_process_transcript', { ...args });

/**
 * The state of a meeting's summary process. `status` is "idle" when the
 * meeting never had one; while a generation runs it is "PENDING" and `data`
 * still holds the previous result, if any.
 */
export interface SummaryReply {
  status: string;
  meetingName?: string | null;
  meeting_id?: string;
  start?: string | null;
  end?: string | null;
  data?: unknown;
  error?: string | null;
}

export const getSummary = (meetingId: string) => invoke<SummaryReply>('api_get_summary', { meetingId });

export const cancelSummary = (meetingId: string) => invoke<unknown>('api_cancel_summary', { meetingId });

export interface SummaryTemplate {
  id: string;
  name: string;
  description: string;
}

export const listTemplates = () => invoke<SummaryTemplate[]>('api_list_templates');

/** True when the built-in model's file is present and intact; `refresh` rescans the models folder first. */
export const isBuiltinModelReady = (modelName: string, refresh = true) =>
  invoke<boolean>('builtin_ai_is_model_ready', { modelName, refresh });

/** A built-in model's information, null for a name the catalogue does not know. */
export const getBuiltinModelInfo = (modelName: string) =>
  invoke<BuiltinModel | null>('builtin_ai_get_model_info', { modelName });

// --- Transcript text -------------------------------------------------------------------

export interface SummaryInput {
  /** One line per segment: its start label, a space and its text. */
  text: string;
  /** The segments' plain texts, for language detection. */
  texts: string[];
}

export function buildSummaryInput(segments: readonly MeetingTranscriptSegment[]): SummaryInput {
  return {
    text: segments.map((s) => `${formatSourceTimestamp(s.audio_start_time, s.timestamp)} ${s.text}`).join('\n'),
    texts: segments.map((s) => s.text),
  };
}

// --- Summary language ---------------------------------------------------------------------

/**
 * The language a generation is asked for: the one chosen for the meeting,
 * else the one detected for it before, else a detection now (stored for next
 * time). Null lets the back end decide.
 */
export async function resolveGenerationSummaryLanguage(meetingId: string, texts: string[]): Promise<string | null> {
  try {
    const chosen = await getMeetingSummaryLanguage(meetingId);
    if (chosen.language) return chosen.language;
  } catch {
    toast.warning('Could not load saved summary language', { description: 'Using Auto for this generation.' });
  }
  try {
    const detected = await getMeetingDetectedSummaryLanguage(meetingId);
    if (detected) return detected;
  } catch {
    // A fresh detection follows.
  }
  try {
    const detection = await detectAndSaveSummaryLanguage(meetingId, texts);
    if (detection.reason === 'tie') {
      toast.warning('Bilingual transcript detected', {
        description: 'Pick a summary language manually if Auto chooses the wrong fallback.',
      });
    }
    return detection.language;
  } catch {
    return null;
  }
}

// --- The stored summary ----------------------------------------------------------------------

/** Statuses after which a summary process does nothing more. */
const SETTLED_STATUSES = new Set(['idle', 'completed', 'failed', 'error', 'cancelled']);

/** Whether a process status means a generation is still running ("PENDING", "processing", …). */
export function isRunningSummaryStatus(status: string | null | undefined): boolean {
  return typeof status === 'string' && status !== '' && !SETTLED_STATUSES.has(status);
}

export interface StoredSummaryRead {
  summary: StoredSummary | null;
  /** The process status as the back end reported it; null when it could not be read. */
  status: string | null;
}

/**
 * The summary a meeting opens with. A meeting without a process, a process
 * that ended without a result, and a read that fails all mean no summary.
 */
export async function readStoredSummary(meetingId: string): Promise<StoredSummaryRead> {
  let reply: SummaryReply;
  try {
    reply = await getSummary(meetingId);
  } catch {
    return { summary: null, status: null };
  }
  const status = typeof reply?.status === 'string' ? reply.status : null;
  const data = reply?.data ?? null;
  if (status === 'idle') return { summary: null, status };
  if (data === null && (status === 'error' || status === 'failed' || status === 'cancelled')) {
    return { summary: null, status };
  }
  return { summary: toStoredSummary(data), status };
}
