// What the summary model settings decide without a screen: the providers, the
// model lists they offer, the model remembered per provider and the model a
// provider switch lands on.

/** The providers that need an API key, whose stored keys the configuration tracks. */
export const SUMMARY_PROVIDERS = ['claude', 'groq', 'openai', 'openrouter'] as const;
export type SummaryProvider = (typeof SUMMARY_PROVIDERS)[number];

export const PROVIDER_OPTIONS = [
  { value: 'builtin-ai', label: 'Built-in AI (Offline, No API needed)' },
  { value: 'claude', label: 'Claude' },
  { value: 'custom-openai', label: 'Custom Server (OpenAI)' },
  { value: 'groq', label: 'Groq' },
  { value: 'ollama', label: 'Ollama' },
  { value: 'openai', label: 'OpenAI' },
  { value: 'openrouter', label: 'OpenRouter' },
] as const;

/** The providers that need an API key. */
export function isKeyProvider(provider: string): provider is SummaryProvider {
  return (SUMMARY_PROVIDERS as readonly string[]).includes(provider);
}

/** Providers whose model list comes from their service, fetched with the typed key. */
export const KEYED_LIST_PROVIDERS = ['openai', 'claude', 'groq'] as const;
export type KeyedListProvider = (typeof KEYED_LIST_PROVIDERS)[number];

/** What the panel offers while a provider's own list is not (or could not be) fetched. */
export const FALLBACK_MODELS: Record<KeyedListProvider, readonly string[]> = {
  claude: ['claude-sonnet-4-5-20250929', 'claude-haiku-4-5-20251001', 'claude-opus-4-5-20251101', 'claude-3-5-sonnet-latest'],
  groq: ['llama-3.3-70b-versatile', 'llama-3.1-70b-versatile', 'mixtral-8x7b-32768', 'gemma2-9b-it'],
  openai: ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'gpt-4', 'gpt-3.5-turbo', 'o1', 'o1-mini', 'o3', 'o3-mini'],
};

/** The lists the panel has gathered so far; an empty list means none yet. */
export interface ModelLists {
  openai: string[];
  claude: string[];
  groq: string[];
  openrouter: string[];
  builtin: string[];
  ollama: string[];
  /** The custom server's model name as typed. */
  customModel: string;
}

export const EMPTY_MODEL_LISTS: ModelLists = {
  openai: [],
  claude: [],
  groq: [],
  openrouter: [],
  builtin: [],
  ollama: [],
  customModel: '',
};

export function modelListFor(provider: string, lists: ModelLists): readonly string[] {
  switch (provider) {
    case 'ollama':
      return lists.ollama;
    case 'claude':
    case 'groq':
    case 'openai':
      return lists[provider].length ? lists[provider] : FALLBACK_MODELS[provider];
    case 'openrouter':
      return lists.openrouter;
    case 'builtin-ai':
      return lists.builtin;
    case 'custom-openai':
      return lists.customModel ? [lists.customModel] : [];
    default:
      return [];
  }
}

/** The model a switch to a provider lands on: the remembered one when offered, else the first offered, else none. */
export function modelAfterSwitch(remembered: string | undefined, list: readonly string[]): string {
  if (remembered && list.includes(remembered)) return remembered;
  return list[0] ?? '';
}

/**
 * When a provider's list arrives (or changes), a model that is missing from it
 * gives way to the remembered one, if that one is offered; null keeps the
 * current model.
 */
export function restoredModel(current: string, remembered: string | undefined, list: readonly string[]): string | null {
  if (!list.length || (current && list.includes(current))) return null;
  if (remembered && remembered !== current && list.includes(remembered)) return remembered;
  return null;
}

/** A number field's text as sent to the back end: nothing typed is null. */
export function optionalNumber(text: string, whole: boolean): number | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const value = whole ? Number.parseInt(trimmed, 10) : Number.parseFloat(trimmed);
  return Number.isFinite(value) ? value : null;
}
