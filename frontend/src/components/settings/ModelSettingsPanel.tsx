// Which language model writes meeting summaries: a provider, one of its models
// and whatever that provider needs. Choices stay in the panel's own draft
// until they are saved: only a saved configuration goes into the shared one
// the other pages read (the back end keeps the saved one too). Saving is the
// host's business (`onSave`).
//
// An API key is only ever typed here. Once saved it is in the back end's
// credential store and nowhere in the page: the field empties itself and only
// says that a key is stored.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { toast } from '../ui/toast';
import { Loader2 } from 'lucide-react';
import { errorText } from '../../bridge';
import { useConfig } from '../../contexts/ConfigContext';
import {
  configService,
  providerModels,
  readProviderModelMap,
  rememberProviderModel,
  withoutSecrets,
  type ModelConfig,
} from '../../services/config';
import { listBuiltinModels } from '../../services/localModels';
import { ApiKeyField } from './ApiKeyField';
import { BuiltInModelList } from './BuiltInModelList';
import { CustomServerForm, EMPTY_CUSTOM_SERVER, type CustomServerFields } from './CustomServerForm';
import { ModelPicker } from './ModelPicker';
import { OllamaModelSection, useOllamaSection } from './OllamaModelSection';
import {
  isKeyProvider,
  KEYED_LIST_PROVIDERS,
  modelAfterSwitch,
  modelListFor,
  optionalNumber,
  PROVIDER_OPTIONS,
  restoredModel,
  type KeyedListProvider,
  type ModelLists,
} from '../../logic/summaryModels';
import { focusRing } from '../ui/styles';
import { SelectField } from '../ui/SelectField';

export interface ModelSettingsPanelProps {
  modelConfig?: ModelConfig;
  setModelConfig?: (config: ModelConfig) => void;
  /** Saves the final configuration; a rejection means it was not saved (and the host said why). */
  onSave: (config: ModelConfig) => void | Promise<void>;
  skipInitialFetch?: boolean;
  layout?: 'inline' | 'dialog';
}


const NO_CONFIG: ModelConfig = { provider: 'ollama', model: '', whisperModel: 'large-v3', ollamaEndpoint: null };

type ListProvider = KeyedListProvider | 'openrouter';

const LIST_FETCHERS: Record<KeyedListProvider, (apiKey: string | null) => Promise<unknown>> = {
  openai: providerModels.openai,
  claude: providerModels.anthropic,
  groq: providerModels.groq,
};

/** The model ids of a provider's list reply. */
function modelIds(reply: unknown): string[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .map((item) => (typeof item === 'string' ? item : (item as { id?: unknown } | null)?.id))
    .filter((id): id is string => typeof id === 'string' && id !== '');
}

function isKeyedListProvider(provider: string): provider is KeyedListProvider {
  return (KEYED_LIST_PROVIDERS as readonly string[]).includes(provider);
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const numberText = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? String(value) : '');

/**
 * The window's configuration when the panel is inside the shell's
 * `ConfigProvider` (always, in the application), else none.
 */
function useSharedConfig() {
  try {
    return useConfig();
  } catch {
    return null;
  }
}

export function ModelSettingsPanel({
  modelConfig: hostConfig,
  setModelConfig: hostSetConfig,
  onSave,
  skipInitialFetch = false,
  layout = 'inline',
}: ModelSettingsPanelProps) {
  const shared = useSharedConfig();
  const savedConfig = shared?.modelConfig ?? hostConfig ?? NO_CONFIG;
  const setModelConfig = shared?.setModelConfig ?? hostSetConfig;
  const setProviderKeyStored = shared?.setProviderKeyStored;

  // The draft: the saved configuration until the person changes something
  // here; a saved configuration that changes elsewhere is followed only
  // while nothing here is changed.
  const [modelConfig, setDraft] = useState<ModelConfig>(savedConfig);
  const edited = useRef(false);
  useEffect(() => {
    if (!edited.current) setDraft(savedConfig);
  }, [savedConfig]);
  const provider = modelConfig.provider;

  // The latest draft, so that successive changes in one event build on each other.
  const configRef = useRef(modelConfig);
  configRef.current = modelConfig;
  const update = useCallback((changes: Partial<ModelConfig>) => {
    const next = { ...configRef.current, ...changes };
    configRef.current = next;
    edited.current = true;
    setDraft(next);
  }, []);

  // API key of the hosted providers: typed text only.
  const [keyText, setKeyText] = useState('');
  const [keyStored, setKeyStored] = useState(false);
  const [keyLocked, setKeyLocked] = useState(false);

  const [lists, setLists] = useState<Record<ListProvider, string[]>>({ openai: [], claude: [], groq: [], openrouter: [] });
  const [listLoading, setListLoading] = useState<Record<ListProvider, boolean>>({
    openai: false,
    claude: false,
    groq: false,
    openrouter: false,
  });
  const [builtinNames, setBuiltinNames] = useState<string[]>([]);
  const openRouterLoaded = useRef(false);
  const builtinLoaded = useRef(false);

  const [custom, setCustom] = useState<CustomServerFields>(EMPTY_CUSTOM_SERVER);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);

  const ollama = useOllamaSection({
    provider,
    savedEndpoint: modelConfig.ollamaEndpoint ?? null,
    silentFirstFetch: skipInitialFetch,
  });

  const modelLists: ModelLists = {
    ...lists,
    builtin: builtinNames,
    ollama: ollama.models.map((m) => m.name),
    customModel: custom.model.trim(),
  };
  const currentList = modelListFor(provider, modelLists);

  const providerKeyStored = shared?.providerKeyStored;
  const knownKeyStored = useRef(providerKeyStored);
  knownKeyStored.current = providerKeyStored;

  // Without `skipInitialFetch` the panel loads the stored configuration itself.
  useEffect(() => {
    if (skipInitialFetch) return;
    let live = true;
    (async () => {
      const reply = await configService.getModelConfig();
      if (!live || !reply?.provider) return;
      const loaded: Partial<ModelConfig> = {
        provider: reply.provider,
        model: text(reply.model) || configRef.current.model,
        whisperModel: text(reply.whisperModel) || configRef.current.whisperModel,
        ollamaEndpoint: text(reply.ollamaEndpoint) || null,
      };
      if (reply.provider === 'custom-openai') {
        const stored = await configService.getCustomOpenAIConfig().catch(() => null);
        if (!live) return;
        if (stored) {
          Object.assign(loaded, {
            model: stored.model || loaded.model,
            customOpenAIEndpoint: stored.endpoint,
            customOpenAIModel: stored.model,
            customOpenAIHasApiKey: stored.hasApiKey ?? false,
            maxTokens: stored.maxTokens ?? null,
            temperature: stored.temperature ?? null,
            topP: stored.topP ?? null,
          });
        }
      }
      // The stored configuration: the draft and the shared one both start from it.
      const next = { ...configRef.current, ...loaded };
      configRef.current = next;
      setDraft(next);
      setModelConfig?.(next);
    })().catch(() => {});
    return () => {
      live = false;
    };
    // Once, on mount.
  }, []);

  // Each provider starts with an empty key field and asks whether a key is stored.
  useEffect(() => {
    setKeyText('');
    setKeyLocked(false);
    if (!isKeyProvider(provider)) {
      setKeyStored(false);
      return;
    }
    // What the window already knows shows at once; the back end's answer settles it.
    setKeyStored(knownKeyStored.current?.[provider] === true);
    let live = true;
    providerModels.hasApiKey(provider).then(
      (stored) => {
        if (!live) return;
        setKeyStored(stored === true);
        setProviderKeyStored?.(provider, stored === true);
      },
      () => live && setKeyStored(false),
    );
    return () => {
      live = false;
    };
  }, [provider, setProviderKeyStored]);

  useEffect(() => {
    if (!keyText.trim()) setKeyLocked(false);
  }, [keyText]);

  // OpenAI, Claude and Groq list what the typed key (or the stored one) may use.
  useEffect(() => {
    if (!isKeyedListProvider(provider)) return;
    let current = true;
    setListLoading((previous) => ({ ...previous, [provider]: true }));
    LIST_FETCHERS[provider](keyText.trim() || null)
      .then(
        (reply) => current && setLists((previous) => ({ ...previous, [provider]: modelIds(reply) })),
        () => current && setLists((previous) => ({ ...previous, [provider]: [] })),
      )
      .finally(() => current && setListLoading((previous) => ({ ...previous, [provider]: false })));
    return () => {
      current = false;
    };
  }, [provider, keyText]);

  // OpenRouter and the built-in models are listed once per panel.
  useEffect(() => {
    if (provider === 'openrouter' && !openRouterLoaded.current) {
      let live = true;
      setListLoading((previous) => ({ ...previous, openrouter: true }));
      providerModels
        .openrouter()
        .then(
          (reply) => {
            if (!live) return;
            openRouterLoaded.current = true;
            setLists((previous) => ({ ...previous, openrouter: modelIds(reply) }));
          },
          () => {},
        )
        .finally(() => live && setListLoading((previous) => ({ ...previous, openrouter: false })));
      return () => {
        live = false;
      };
    }
    if (provider === 'builtin-ai' && !builtinLoaded.current) {
      let live = true;
      listBuiltinModels().then(
        (models) => {
          if (!live) return;
          builtinLoaded.current = true;
          const list = models ?? [];
          setBuiltinNames(list.map((m) => m.name));
          if (configRef.current.provider === 'builtin-ai' && !configRef.current.model) {
            const ready = list.find((m) => m.status?.type === 'available');
            if (ready) update({ model: ready.name });
          }
        },
        () => live && toast.error('Failed to load Built-in AI models'),
      );
      return () => {
        live = false;
      };
    }
  }, [provider, update]);

  // A model the list does not offer gives way to the one last used with this provider.
  const listKey = currentList.join('\n');
  useEffect(() => {
    const next = restoredModel(configRef.current.model, readProviderModelMap()[provider], currentList);
    if (next !== null) update({ model: next });
    // The list is compared by its content.
  }, [provider, listKey, update]);

  // The custom server form follows the configuration's custom fields; a key is never among them.
  const { customOpenAIEndpoint, customOpenAIModel, customOpenAIHasApiKey, maxTokens, temperature, topP } = modelConfig;
  useEffect(() => {
    if (provider !== 'custom-openai') return;
    setCustom({
      endpoint: text(customOpenAIEndpoint),
      model: text(customOpenAIModel),
      apiKey: '',
      keyStored: customOpenAIHasApiKey === true,
      maxTokens: numberText(maxTokens),
      temperature: numberText(temperature),
      topP: numberText(topP),
    });
  }, [provider, customOpenAIEndpoint, customOpenAIModel, customOpenAIHasApiKey, maxTokens, temperature, topP]);

  const changeProvider = (next: string) => {
    if (next === provider) return;
    ollama.clearError();
    const current = configRef.current;
    if (current.model) rememberProviderModel(current.provider, current.model);
    const model = modelAfterSwitch(readProviderModelMap()[next], modelListFor(next, modelLists));
    update({ provider: next, model });
    if (next === 'custom-openai') {
      configService.getCustomOpenAIConfig().then(
        (stored) => {
          if (!stored || configRef.current.provider !== 'custom-openai') return;
          setCustom({
            endpoint: text(stored.endpoint),
            model: text(stored.model),
            apiKey: '',
            keyStored: stored.hasApiKey === true,
            maxTokens: numberText(stored.maxTokens),
            temperature: numberText(stored.temperature),
            topP: numberText(stored.topP),
          });
        },
        () => {},
      );
    }
  };

  const testConnection = async () => {
    const endpoint = custom.endpoint.trim();
    const model = custom.model.trim();
    if (!endpoint || !model) {
      toast.error('Please enter endpoint URL and model name first');
      return;
    }
    setTesting(true);
    try {
      const reply = (await configService.testCustomOpenAIConnection(endpoint, custom.apiKey.trim() || null, model)) as {
        message?: unknown;
      } | null;
      toast.success(text(reply?.message) || 'Connection successful!');
    } catch (failure) {
      toast.error(errorText(failure));
    } finally {
      setTesting(false);
    }
  };

  const isCustom = provider === 'custom-openai';
  const saveBlocked =
    (isKeyProvider(provider) && !keyText.trim() && !keyStored) ||
    (provider === 'ollama' && ollama.endpointChanged) ||
    (isCustom && (!custom.endpoint.trim() || !custom.model.trim()));

  const save = async () => {
    const key = keyText.trim();
    const customKey = custom.apiKey.trim();
    if (isCustom) {
      try {
        await configService.saveCustomOpenAIConfig({
          endpoint: custom.endpoint.trim(),
          apiKey: customKey || null,
          model: custom.model.trim(),
          maxTokens: optionalNumber(custom.maxTokens, true),
          temperature: optionalNumber(custom.temperature, false),
          topP: optionalNumber(custom.topP, false),
        });
      } catch {
        toast.error('Failed to save custom OpenAI configuration');
        return;
      }
      // Stored now: the key need not stay in the page.
      if (customKey) setCustom((previous) => ({ ...previous, apiKey: '', keyStored: true }));
    }

    const current = configRef.current;
    const config: ModelConfig = {
      ...current,
      apiKey: key || null,
      hasApiKey: keyStored || key !== '',
      ollamaEndpoint: provider === 'ollama' ? ollama.trimmedEndpoint || null : (current.ollamaEndpoint ?? null),
      ...(isCustom
        ? {
            model: custom.model.trim(),
            customOpenAIEndpoint: custom.endpoint.trim(),
            customOpenAIModel: custom.model.trim(),
            customOpenAIApiKey: customKey || null,
            customOpenAIHasApiKey: custom.keyStored || customKey !== '',
            maxTokens: optionalNumber(custom.maxTokens, true),
            temperature: optionalNumber(custom.temperature, false),
            topP: optionalNumber(custom.topP, false),
          }
        : {
            customOpenAIEndpoint: null,
            customOpenAIModel: null,
            customOpenAIApiKey: null,
            customOpenAIHasApiKey: null,
            maxTokens: null,
            temperature: null,
            topP: null,
          }),
    };

    // The window's configuration never holds a key; only the host's save sees it, once.
    update(withoutSecrets(config));
    setSaving(true);
    let saved = false;
    try {
      await onSave(config);
      saved = true;
    } catch {
      // The host showed why; the typed key stays for another try.
    } finally {
      setSaving(false);
    }
    if (saved) {
      // Saved: now the other pages may read it.
      if (config.model) rememberProviderModel(provider, config.model);
      edited.current = false;
      setModelConfig?.(withoutSecrets(config));
    }
    if (saved && key && isKeyProvider(provider)) {
      setKeyText('');
      setKeyStored(true);
      setProviderKeyStored?.(provider, true);
    }
  };

  const headingId = useId();
  const providerLabelId = useId();
  const rowLabelId = useId();
  const showPicker = provider !== 'builtin-ai' && provider !== 'custom-openai';
  const pickerLoading = provider in listLoading ? listLoading[provider as ListProvider] : false;

  return (
    <section aria-labelledby={headingId} className="space-y-6">
      <h3 id={headingId} className="text-base font-semibold">
        Model Settings
      </h3>

      <div className="space-y-2">
        <span id={rowLabelId} className="block text-sm font-medium">
          Summarization Model
        </span>
        <div role="group" aria-labelledby={rowLabelId} className="flex flex-wrap gap-2 sm:flex-nowrap">
          <span id={providerLabelId} className="sr-only">
            Provider
          </span>
          <SelectField
            value={provider}
            onValueChange={changeProvider}
            options={PROVIDER_OPTIONS}
            placeholder="Select provider"
            labelledBy={providerLabelId}
            className="w-full sm:w-80"
          />
          {showPicker && (
            <ModelPicker
              models={currentList}
              value={modelConfig.model}
              loading={pickerLoading}
              onChange={(model) => update({ model })}
            />
          )}
        </div>
      </div>

      {isCustom && (
        <CustomServerForm
          fields={custom}
          onChange={(changes) => setCustom((previous) => ({ ...previous, ...changes }))}
          advancedOpen={advancedOpen}
          onAdvancedOpenChange={setAdvancedOpen}
          testing={testing}
          onTest={() => void testConnection()}
        />
      )}

      {isKeyProvider(provider) && (
        <ApiKeyField
          value={keyText}
          onChange={setKeyText}
          stored={keyStored}
          locked={keyLocked}
          onLockedChange={setKeyLocked}
        />
      )}

      {provider === 'ollama' && (
        <OllamaModelSection section={ollama} selectedModel={modelConfig.model} onSelect={(model) => update({ model })} />
      )}

      {provider === 'builtin-ai' && (
        <BuiltInModelList selectedModel={modelConfig.model} onSelect={(model) => update({ model })} layout={layout} />
      )}

      <div className="flex justify-end">
        <button
          type="button"
          onClick={() => void save()}
          disabled={saveBlocked || saving}
          className={`flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
        >
          {saving && <Loader2 aria-hidden className="size-4 animate-spin" />}
          Save
        </button>
      </div>
    </section>
  );
}
