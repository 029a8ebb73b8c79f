// The window's copy of the user's configuration. The back end owns every
// stored setting: this context loads them once at start, keeps them for the
// pages and forwards changes. It never holds an API key: which providers have
// a stored key is all the pages need outside the form that takes a key.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke, isInDesktopShell, listenWhileMounted } from '../bridge';
import { Analytics } from '../services/analytics';
import {
  configService,
  MODEL_CONFIG_EVENT,
  loadBetaFeatures,
  readLocal,
  rememberProviderModel,
  saveBetaFeatures,
  withoutSecrets,
  writeLocal,
  type BetaFeatures,
  type ModelConfig,
  type TranscriptModelConfig,
} from '../services/config';
import { getNotificationSettings, setNotificationSettings, type NotificationSettings } from '../services/notifications';
import type { SummaryProvider } from '../logic/summaryModels';

export interface SelectedDevices {
  micDevice: string | null;
  systemDevice: string | null;
}

export interface StorageLocations {
  database: string;
  models: string;
  recordings: string;
}

const DEFAULT_MODEL: ModelConfig = {
  provider: 'ollama',
  model: 'llama3.2:latest',
  whisperModel: 'large-v3',
  ollamaEndpoint: null,
};
const DEFAULT_TRANSCRIPT: TranscriptModelConfig = {
  provider: 'parakeet',
  model: 'parakeet-tdt-0.6b-v3-int8',
  apiKey: null,
};

interface ConfigContextValue {
  modelConfig: ModelConfig;
  setModelConfig: (config: ModelConfig) => void;
  transcriptModelConfig: TranscriptModelConfig;
  setTranscriptModelConfig: (config: TranscriptModelConfig) => void;
  /** Whether a key is stored for each summary provider (null: not known yet). Never the key. */
  providerKeyStored: Record<SummaryProvider, boolean | null>;
  setProviderKeyStored: (provider: SummaryProvider, stored: boolean) => void;
  selectedDevices: SelectedDevices;
  setSelectedDevices: (devices: SelectedDevices) => void;
  selectedLanguage: string;
  setSelectedLanguage: (language: string) => void;
  showConfidenceIndicator: boolean;
  toggleConfidenceIndicator: (on: boolean) => void;
  isAutoSummary: boolean;
  toggleIsAutoSummary: (on: boolean) => void;
  betaFeatures: BetaFeatures;
  toggleBetaFeature: (flag: string, on: boolean) => void;
  storageLocations: StorageLocations | null;
  /** The back end's notification settings; null until `loadPreferences` read them (or when it could not). */
  notificationSettings: NotificationSettings | null;
  /** Sends the whole record; on success it becomes `notificationSettings`. A failure reaches the caller. */
  updateNotificationSettings: (settings: NotificationSettings) => Promise<void>;
  isLoadingPreferences: boolean;
  loadPreferences: () => Promise<void>;
}

const ConfigContext = createContext<ConfigContextValue | null>(null);

export function ConfigProvider({ children }: { children: ReactNode }) {
  const [modelConfig, setModelConfig] = useState<ModelConfig>(DEFAULT_MODEL);
  const [transcriptModelConfig, setTranscriptModelConfig] = useState<TranscriptModelConfig>(DEFAULT_TRANSCRIPT);
  const [providerKeyStored, setKeyStored] = useState<Record<SummaryProvider, boolean | null>>({
    claude: null,
    groq: null,
    openai: null,
    openrouter: null,
  });
  const [selectedDevices, setSelectedDevices] = useState<SelectedDevices>({ micDevice: null, systemDevice: null });
  const [selectedLanguage, setLanguage] = useState(() => readLocal('primaryLanguage') ?? 'auto');
  const [showConfidenceIndicator, setConfidence] = useState(() => {
    const stored = readLocal('showConfidenceIndicator');
    return stored === null || stored === 'true';
  });
  const [isAutoSummary, setAutoSummary] = useState(() => readLocal('isAutoSummary') === 'true');
  const [betaFeatures, setBetaFeatures] = useState<BetaFeatures>(() => loadBetaFeatures());
  const [storageLocations, setStorageLocations] = useState<StorageLocations | null>(null);
  const [notificationSettings, setNotificationSettingsState] = useState<NotificationSettings | null>(null);
  const [isLoadingPreferences, setLoadingPreferences] = useState(false);
  const preferences = useRef<{ loaded: boolean; inFlight: boolean }>({ loaded: false, inFlight: false });
  const languageAtMount = useRef(selectedLanguage);

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    configService.getTranscriptConfig().then(
      (reply) => {
        if (!live || !reply) return;
        // The transcript key stays with the back end.
        setTranscriptModelConfig({
          provider: reply.provider || DEFAULT_TRANSCRIPT.provider,
          model: reply.model || DEFAULT_TRANSCRIPT.model,
          apiKey: null,
        });
      },
      () => {},
    );
    invoke('set_language_preference', { language: languageAtMount.current }).catch(() => {});
    (async () => {
      const reply = await configService.getModelConfig();
      if (!live || !reply?.provider) return;
      const provider = reply.provider;
      if (provider === 'custom-openai') {
        const custom = await configService.getCustomOpenAIConfig().catch(() => null);
        if (!live) return;
        if (custom) {
          setModelConfig((previous) => {
            const model = custom.model || (reply.model as string) || previous.model;
            rememberProviderModel('custom-openai', model);
            return {
              ...previous,
              provider,
              model,
              whisperModel: (reply.whisperModel as string) || previous.whisperModel,
              customOpenAIEndpoint: custom.endpoint,
              customOpenAIModel: custom.model,
              customOpenAIApiKey: null,
              customOpenAIHasApiKey: custom.hasApiKey ?? false,
              maxTokens: custom.maxTokens ?? null,
              temperature: custom.temperature ?? null,
              topP: custom.topP ?? null,
            };
          });
          return;
        }
      }
      setModelConfig((previous) => ({
        ...previous,
        provider,
        model: (reply.model as string) || previous.model,
        whisperModel: (reply.whisperModel as string) || previous.whisperModel,
        ollamaEndpoint: (reply.ollamaEndpoint as string | null | undefined) ?? null,
      }));
      if (typeof reply.model === 'string') rememberProviderModel(provider, reply.model);
    })().catch(() => {});
    const stopListening = listenWhileMounted<ModelConfig>(MODEL_CONFIG_EVENT, (event) => {
      // A sender that put a key into the event does not get it into page state.
      if (event.payload && typeof event.payload === 'object') setModelConfig(withoutSecrets(event.payload));
    });
    configService.getRecordingPreferences().then(
      (prefs) => {
        if (!live || !prefs) return;
        if (prefs.preferred_mic_device || prefs.preferred_system_device) {
          setSelectedDevices({
            micDevice: prefs.preferred_mic_device ?? null,
            systemDevice: prefs.preferred_system_device ?? null,
          });
        }
      },
      () => {},
    );
    return () => {
      live = false;
      stopListening();
    };
  }, []);

  const setSelectedLanguage = useCallback((language: string) => {
    setLanguage(language);
    writeLocal('primaryLanguage', language);
    invoke('set_language_preference', { language }).catch((error) =>
      console.warn('The transcription language was not sent to the back end:', error),
    );
  }, []);

  const toggleConfidenceIndicator = useCallback((on: boolean) => {
    setConfidence(on);
    writeLocal('showConfidenceIndicator', on ? 'true' : 'false');
  }, []);

  const toggleIsAutoSummary = useCallback((on: boolean) => {
    setAutoSummary(on);
    writeLocal('isAutoSummary', on ? 'true' : 'false');
  }, []);

  const toggleBetaFeature = useCallback((flag: string, on: boolean) => {
    setBetaFeatures((previous) => {
      saveBetaFeatures({ ...previous, [flag]: on });
      return loadBetaFeatures();
    });
    Analytics.track('beta_feature_toggled', { feature: flag, enabled: on ? 'true' : 'false' }).catch((error) =>
      console.warn('beta_feature_toggled was not tracked:', error),
    );
  }, []);

  const setProviderKeyStored = useCallback((provider: SummaryProvider, stored: boolean) => {
    setKeyStored((previous) => ({ ...previous, [provider]: stored }));
  }, []);

  const loadPreferences = useCallback(async () => {
    const p = preferences.current;
    if (p.loaded || p.inFlight) return;
    p.inFlight = true;
    setLoadingPreferences(true);
    // An unreadable notification record does not keep the folders from loading.
    setNotificationSettingsState(await getNotificationSettings().catch(() => null));
    try {
      const [database, models, recordings] = await Promise.all([
        invoke<string>('get_database_directory'),
        invoke<string>('whisper_get_models_directory'),
        invoke<string>('get_default_recordings_folder_path'),
      ]);
      setStorageLocations({ database, models, recordings });
      p.loaded = true;
    } catch {
      // The next call tries again.
    } finally {
      p.inFlight = false;
      setLoadingPreferences(false);
    }
  }, []);

  const updateNotificationSettings = useCallback(async (settings: NotificationSettings) => {
    await setNotificationSettings(settings);
    setNotificationSettingsState(settings);
  }, []);

  const value = useMemo<ConfigContextValue>(
    () => ({
      modelConfig,
      setModelConfig,
      transcriptModelConfig,
      setTranscriptModelConfig,
      providerKeyStored,
      setProviderKeyStored,
      selectedDevices,
      setSelectedDevices,
      selectedLanguage,
      setSelectedLanguage,
      showConfidenceIndicator,
      toggleConfidenceIndicator,
      isAutoSummary,
      toggleIsAutoSummary,
      betaFeatures,
      toggleBetaFeature,
      storageLocations,
      notificationSettings,
      updateNotificationSettings,
      isLoadingPreferences,
      loadPreferences,
    }),
    [
      modelConfig,
      transcriptModelConfig,
      providerKeyStored,
      setProviderKeyStored,
      selectedDevices,
      selectedLanguage,
      setSelectedLanguage,
      showConfidenceIndicator,
      toggleConfidenceIndicator,
      isAutoSummary,
      toggleIsAutoSummary,
      betaFeatures,
      toggleBetaFeature,
      storageLocations,
      notificationSettings,
      updateNotificationSettings,
      isLoadingPreferences,
      loadPreferences,
    ],
  );
  return <ConfigContext.Provider value={value}>{children}</ConfigContext.Provider>;
}

export function useConfig(): ConfigContextValue {
  const value = useContext(ConfigContext);
  if (!value) throw new Error('useConfig must be used within a ConfigProvider');
  return value;
}
