// Typed wrappers of the settings commands and the small stores of
// preferences that live only in this window (localStorage). The back end owns
// every stored setting; these functions only forward.
import { toast } from '../components/ui/toast';
import { emit, errorText, invoke } from '../bridge';

// --- localStorage, failing quietly -------------------------------------------

export function readLocal(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes (or, for null, removes) a key; answers whether storage took it. */
export function writeLocal(key: string, value: string | null): boolean {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// --- The model last used with each provider ------------------------------------

const MODEL_MAP_KEY = 'providerModelMap';

/**
 * The model last used with each provider. Anything but a stored JSON object
 * (nothing, a damaged text, an array, a number) reads as no memory at all,
 * and entries that are not model names are dropped.
 */
export function readProviderModelMap(): Record<string, string> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(readLocal(MODEL_MAP_KEY) || '{}');
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const map: Record<string, string> = {};
  for (const [provider, model] of Object.entries(parsed)) {
    if (typeof model === 'string' && model) map[provider] = model;
  }
  return map;
}

export function rememberProviderModel(provider: string, model: string): void {
  if (!model) return;
  writeLocal(MODEL_MAP_KEY, JSON.stringify({ ...readProviderModelMap(), [provider]: model }));
}

// --- Configuration commands ----------------------------------------------------

export interface ModelConfig {
  provider: string;
  model: string;
  whisperModel: string;
  ollamaEndpoint: string | null;
  [key: string]: unknown;
}

export interface TranscriptModelConfig {
  provider: string;
  model: string;
  apiKey: string | null;
}

export interface CustomOpenAIConfig {
  endpoint: string;
  model: string;
  apiKey?: string | null;
  hasApiKey?: boolean;
  maxTokens?: number | null;
  temperature?: number | null;
  topP?: number | null;
}

export interface RecordingPreferences {
  preferred_mic_device?: string | null;
  preferred_system_device?: string | null;
  [key: string]: unknown;
}

/** The workspace's redaction policy; the back end needs all three fields on every write. */
export interface RedactionConfig {
  /** Redact new transcripts. */
  enabled: boolean;
  /** Apply the built-in patterns (e-mail, phone, card, IBAN, national identity numbers). */
  use_default_patterns: boolean;
  /** Words or phrases replaced by [REDACTED], matched without regard to case. */
  custom_terms: string[];
}

export const configService = {
  getTranscriptConfig: () => invoke<TranscriptModelConfig | null>('api_get_transcript_config'),
  getModelConfig: () => invoke<Partial<ModelConfig> | null>('api_get_model_config'),
  getRecordingPreferences: () => invoke<RecordingPreferences | null>('get_recording_preferences'),
  getCustomOpenAIConfig: () => invoke<CustomOpenAIConfig | null>('api_get_custom_openai_config'),
  saveCustomOpenAIConfig: (c: CustomOpenAIConfig) =>
    invoke('api_save_custom_openai_config', {
      endpoint: c.endpoint,
      apiKey: c.apiKey ?? null,
      model: c.model,
      maxTokens: c.maxTokens ?? null,
      temperature: c.temperature ?? null,
      topP: c.topP ?? null,
    }),
  testCustomOpenAIConnection: (endpoint: string, apiKey: string | null, model: string) =>
    invoke('api_test_custom_openai_connection', { endpoint, apiKey, model }),
  getRedactionConfig: () => invoke<RedactionConfig>('api_get_redaction_config'),
  setRedactionConfig: (config: RedactionConfig) => invoke<void>('api_set_redaction_config', { config }),
};

export const openExternalUrl = (url: string) => invoke<void>('open_external_url', { url });

/**
 * Opens `url` in the browser. The back end opens only addresses of the hosts
 * it permits; what it refuses, or cannot open, is shown with its reason.
 */
export const openLink = (url: string, what = 'the link') =>
  openExternalUrl(url).catch((failure) => {
    toast.error(`Could not open ${what}`, { description: errorText(failure) });
  });
export const openRecordingsFolder = () => invoke<void>('open_recordings_folder');

export const providerModels = {
  ollama: (endpoint: string | null) => invoke('get_ollama_models', { endpoint }),
  pullOllama: (modelName: string, endpoint: string | null) => invoke('pull_ollama_model', { modelName, endpoint }),
  openrouter: () => invoke('get_openrouter_models'),
  openai: (apiKey: string | null = null) => invoke('get_openai_models', { apiKey }),
  anthropic: (apiKey: string | null = null) => invoke('get_anthropic_models', { apiKey }),
  groq: (apiKey: string | null = null) => invoke('get_groq_models', { apiKey }),
  hasApiKey: (provider: string) => invoke<boolean>('api_has_api_key', { provider }),
};

/**
 * A model configuration as it may travel in a page event: without any key.
 * A key lives only in the form that takes it and goes straight to the back
 * end, which keeps it in the credential store.
 */
export function withoutSecrets<T extends Record<string, unknown>>(config: T): T {
  const copy: Record<string, unknown> = { ...config };
  for (const key of ['apiKey', 'customOpenAIApiKey']) delete copy[key];
  return copy as T;
}

export const MODEL_CONFIG_EVENT = 'model-config-updated';

/** Tells every page of the window about a saved model configuration, without any key in it. */
export function announceModelConfig(config: ModelConfig): Promise<void> {
  return emit(MODEL_CONFIG_EVENT, withoutSecrets(config));
}

// --- Beta features ---------------------------------------------------------------

export interface BetaFeatures {
  importAndRetranscribe: boolean;
  structuredSummaries: boolean;
  [flag: string]: boolean;
}

const BETA_KEY = 'betaFeatures';
const BETA_VERSION = 4;
const BETA_DEFAULTS: BetaFeatures = { importAndRetranscribe: false, structuredSummaries: true };
// Import stays off and structured summaries stay on, whatever is stored.
const BETA_PINNED = { importAndRetranscribe: false, structuredSummaries: true } as const;

export const betaFeatureLabels: Record<keyof typeof BETA_DEFAULTS, string> = {
  importAndRetranscribe: 'Import Audio & Retranscribe',
  structuredSummaries: 'Source-Linked Structured Summaries',
};

export const betaFeatureDescriptions: Record<keyof typeof BETA_DEFAULTS, string> = {
  importAndRetranscribe:
    'Import audio files to transcribe or retranscribe existing meetings with different language settings.',
  structuredSummaries:
    'Source-linked structured summaries. Each summary block and action item is linked to its transcript segment and requires human review and approval before it is finalized.',
};

export function saveBetaFeatures(features: Record<string, boolean>): void {
  writeLocal(BETA_KEY, JSON.stringify({ ...features, ...BETA_PINNED, _v: BETA_VERSION }));
}

export function loadBetaFeatures(): BetaFeatures {
  try {
    const raw = readLocal(BETA_KEY);
    if (raw === null) return { ...BETA_DEFAULTS };
    const stored = JSON.parse(raw) as Record<string, unknown>;
    const version = typeof stored._v === 'number' ? stored._v : 1;
    const { _v, ...flags } = stored;
    const result = { ...BETA_DEFAULTS, ...(flags as Record<string, boolean>), ...BETA_PINNED };
    if (version < BETA_VERSION) saveBetaFeatures(result);
    return result;
  } catch {
    return { ...BETA_DEFAULTS };
  }
}

// --- Summary languages -------------------------------------------------------------

export const SUMMARY_LANGUAGES = [
  ['en', 'English'], ['zh', 'Chinese'], ['zh-tw', 'Traditional Chinese'], ['de', 'German'], ['es', 'Spanish'],
  ['ru', 'Russian'], ['ko', 'Korean'], ['fr', 'French'], ['ja', 'Japanese'], ['pt', 'Portuguese'],
  ['it', 'Italian'], ['nl', 'Dutch'], ['pl', 'Polish'], ['ar', 'Arabic'], ['hi', 'Hindi'], ['ta', 'Tamil'],
  ['tr', 'Turkish'], ['vi', 'Vietnamese'], ['th', 'Thai'], ['id', 'Indonesian'], ['sv', 'Swedish'],
  ['cs', 'Czech'], ['da', 'Danish'], ['fi', 'Finnish'], ['el', 'Greek'], ['he', 'Hebrew'], ['hu', 'Hungarian'],
  ['no', 'Norwegian'], ['ro', 'Romanian'], ['uk', 'Ukrainian'],
].map(([code, label]) => ({ code, label }));

const LANGUAGE_CODES = new Set(SUMMARY_LANGUAGES.map((l) => l.code));

export function normalizeSummaryLanguage(code: string | null | undefined): string | null {
  if (!code) return null;
  const c = code.toLowerCase().replaceAll('_', '-');
  if (LANGUAGE_CODES.has(c)) return c;
  const base = c.split('-')[0];
  return LANGUAGE_CODES.has(base) ? base : null;
}

export function summaryLanguageLabel(code: string): string {
  return SUMMARY_LANGUAGES.find((l) => l.code === code)?.label ?? code;
}

export type LanguageStorage = 'metadata' | 'local_fallback';
export interface StoredLanguage {
  language: string | null;
  storage: LanguageStorage;
}

export function decodeLanguageReply(reply: unknown): StoredLanguage {
  if (reply && typeof reply === 'object' && 'storage' in reply) {
    const r = reply as { language?: string | null; storage?: unknown };
    return {
      language: normalizeSummaryLanguage(r.language ?? null),
      storage: r.storage === 'local_fallback' ? 'local_fallback' : 'metadata',
    };
  }
  return { language: normalizeSummaryLanguage(typeof reply === 'string' ? reply : null), storage: 'metadata' };
}

const DEFAULT_LANGUAGE_KEY = 'summaryLanguageDefault';
const fallbackKey = (base: string, meetingId: string) => `${base}:${meetingId}`;

export function getDefaultSummaryLanguage(): string | null {
  return normalizeSummaryLanguage(readLocal(DEFAULT_LANGUAGE_KEY));
}

export function setDefaultSummaryLanguage(code: string | null): void {
  writeLocal(DEFAULT_LANGUAGE_KEY, code);
}

export async function getMeetingSummaryLanguage(meetingId: string): Promise<StoredLanguage> {
  const decoded = decodeLanguageReply(await invoke('api_get_meeting_summary_language', { meetingId }));
  const key = fallbackKey('summaryLanguageFallback', meetingId);
  if (decoded.storage === 'local_fallback') {
    return { language: normalizeSummaryLanguage(readLocal(key)), storage: 'local_fallback' };
  }
  writeLocal(key, null);
  return decoded;
}

export async function saveMeetingSummaryLanguage(meetingId: string, code: string | null): Promise<StoredLanguage> {
  const language = normalizeSummaryLanguage(code);
  const decoded = decodeLanguageReply(
    await invoke('api_save_meeting_summary_language', { meetingId, summaryLanguage: language }),
  );
  const key = fallbackKey('summaryLanguageFallback', meetingId);
  if (decoded.storage === 'local_fallback') {
    if (!writeLocal(key, language)) throw 'Failed to save summary language on this device';
    return { language, storage: 'local_fallback' };
  }
  writeLocal(key, null);
  return { language: decoded.language ?? language, storage: 'metadata' };
}

export async function applyDefaultSummaryLanguage(meetingId: string): Promise<string | null> {
  const language = getDefaultSummaryLanguage();
  if (!language) return null;
  await saveMeetingSummaryLanguage(meetingId, language);
  return language;
}

export async function getMeetingDetectedSummaryLanguage(meetingId: string): Promise<string | null> {
  const decoded = decodeLanguageReply(await invoke('api_get_meeting_detected_summary_language', { meetingId }));
  const key = fallbackKey('detectedSummaryLanguageFallback', meetingId);
  if (decoded.storage === 'local_fallback') return normalizeSummaryLanguage(readLocal(key));
  writeLocal(key, null);
  return decoded.language;
}

export interface LanguageDetection {
  language: string | null;
  reason: unknown;
}

export async function detectTranscriptSummaryLanguage(transcriptTexts: string[]): Promise<LanguageDetection> {
  const reply = await invoke<{ language?: string | null; reason?: unknown } | null>(
    'api_detect_transcript_summary_language',
    { transcriptTexts },
  );
  return { language: normalizeSummaryLanguage(reply?.language ?? null), reason: reply?.reason ?? null };
}

export async function detectAndSaveSummaryLanguage(
  meetingId: string,
  transcriptTexts: string[],
): Promise<LanguageDetection> {
  const detection = await detectTranscriptSummaryLanguage(transcriptTexts);
  if (detection.language) {
    try {
      const decoded = decodeLanguageReply(
        await invoke('api_save_meeting_detected_summary_language', {
          meetingId,
          detectedSummaryLanguage: detection.language,
        }),
      );
      const key = fallbackKey('detectedSummaryLanguageFallback', meetingId);
      writeLocal(key, decoded.storage === 'local_fallback' ? detection.language : null);
    } catch {
      // The detection still stands for this view.
    }
  }
  return detection;
}
