// The transcription settings: which local engine transcribes and its models.
// A configuration stored by an earlier version may name a cloud provider; it
// is shown with that provider's model and key field, kept in memory only.
import { useEffect, useId, useRef, useState } from 'react';
import { Eye, EyeOff, Lock, LockOpen } from 'lucide-react';
import type { TranscriptModelConfig } from '../../services/config';
import type { SpeechEngine } from '../../services/speechModels';
import { SelectField } from '../ui/SelectField';
import { focusRing } from '../ui/styles';
import { WithTooltip } from './ModelCard';
import { ParakeetModelManager } from './ParakeetModelManager';
import { WhisperModelManager } from './WhisperModelManager';

export interface TranscriptSettingsProps {
  transcriptModelConfig: TranscriptModelConfig;
  setTranscriptModelConfig: (config: TranscriptModelConfig) => void;
  onModelSelect?: () => void;
}

/** The configuration with the flag that says a key is stored for its provider. */
type ConfigWithKeyFlag = TranscriptModelConfig & { hasApiKey?: boolean };

const ENGINES: { value: SpeechEngine; label: string }[] = [
  { value: 'parakeet', label: '⚡ Parakeet (Fast local transcription)' },
  { value: 'localWhisper', label: '🏠 Local Whisper (Multiple model sizes)' },
];

/** The one model each cloud provider of earlier versions offered. */
const CLOUD_MODELS: Record<string, string> = {
  deepgram: 'nova-2-phonecall',
  elevenLabs: 'eleven_multilingual_v2',
  groq: 'llama-3.3-70b-versatile',
  openai: 'gpt-4o',
};

const isEngine = (provider: string): provider is SpeechEngine => provider === 'parakeet' || provider === 'localWhisper';


export function TranscriptSettings({ transcriptModelConfig, setTranscriptModelConfig, onModelSelect }: TranscriptSettingsProps) {
  const config = transcriptModelConfig as ConfigWithKeyFlag;
  const [engine, setEngine] = useState(config.provider);
  const engineId = useId();
  const noteId = useId();

  // The select follows the stored choice; changing it only changes what is shown.
  useEffect(() => setEngine(config.provider), [config.provider]);

  const pick = (picked: SpeechEngine) => (model: string) => {
    setTranscriptModelConfig({ ...config, provider: picked, model });
    // "" is what a list reports after the model in use was deleted: nothing was picked.
    if (model) onModelSelect?.();
  };
  const selectedFor = (id: SpeechEngine) => (config.provider === id ? config.model : null);

  return (
    <div className="space-y-6">
      <div className="space-y-2">
        <label htmlFor={engineId} className="block text-sm font-medium">
          Transcript Model
        </label>
        <SelectField
          id={engineId}
          value={isEngine(engine) ? engine : ''}
          onValueChange={setEngine}
          options={ENGINES}
          placeholder="Select provider"
          describedBy={noteId}
        />
        <p id={noteId} className="text-sm text-muted-foreground">
          Accuracy varies with language, speaker, microphone, overlap, and noise. Target-environment validation has not
          been performed; verify important text against the source audio.
        </p>
      </div>

      {engine === 'localWhisper' ? (
        <WhisperModelManager selectedModel={selectedFor('localWhisper')} onModelSelect={pick('localWhisper')} autoSave />
      ) : engine === 'parakeet' ? (
        <ParakeetModelManager selectedModel={selectedFor('parakeet')} onModelSelect={pick('parakeet')} autoSave />
      ) : engine in CLOUD_MODELS ? (
        <CloudProviderFields config={config} setConfig={setTranscriptModelConfig} />
      ) : null}
    </div>
  );
}

function CloudProviderFields({
  config,
  setConfig,
}: {
  config: ConfigWithKeyFlag;
  setConfig: (config: TranscriptModelConfig) => void;
}) {
  const model = CLOUD_MODELS[config.provider];
  const modelId = useId();
  const keyId = useId();
  const [apiKey, setApiKey] = useState(config.apiKey ?? '');
  const [shown, setShown] = useState(false);
  const [locked, setLocked] = useState(true);
  const [shaking, setShaking] = useState(false);
  const shakeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Whether a key was stored before anything was typed here.
  const [keyStored] = useState(config.hasApiKey === true);

  useEffect(() => () => clearTimeout(shakeTimer.current), []);

  const shake = () => {
    if (!locked) return;
    setShaking(true);
    clearTimeout(shakeTimer.current);
    shakeTimer.current = setTimeout(() => setShaking(false), 500);
  };

  const type = (value: string) => {
    setApiKey(value);
    setConfig({ ...config, apiKey: value || null, hasApiKey: config.hasApiKey === true || value !== '' } as ConfigWithKeyFlag);
  };

  const iconButton = `rounded-md border border-input bg-background p-2 hover:bg-accent ${focusRing}`;

  return (
    <div className="space-y-4">
      <div className="space-y-2">
        <label htmlFor={modelId} className="block text-sm font-medium">
          Model
        </label>
        <SelectField
          id={modelId}
          value={config.model === model ? model : ''}
          onValueChange={(value) => setConfig({ ...config, provider: config.provider, model: value })}
          options={[{ value: model, label: model }]}
          placeholder="Select model"
        />
      </div>
      <div className="space-y-2">
        <label htmlFor={keyId} className="block text-sm font-medium">
          API Key
        </label>
        <div className="flex items-center gap-2">
          <input
            id={keyId}
            type={shown ? 'text' : 'password'}
            value={apiKey}
            readOnly={locked}
            autoComplete="off"
            spellCheck={false}
            placeholder={keyStored ? 'Stored securely — enter to replace' : 'Enter your API key'}
            onChange={(e) => type(e.target.value)}
            onClick={shake}
            className={`min-w-0 flex-1 rounded-md border border-input px-3 py-2 text-sm placeholder:text-muted-foreground ${
              locked ? 'cursor-not-allowed bg-muted/50 text-muted-foreground' : 'bg-background'
            } ${focusRing}`}
          />
          <WithTooltip text={shown ? 'Hide API key' : 'Show API key'}>
            <button
              type="button"
              aria-label={shown ? 'Hide API key' : 'Show API key'}
              aria-pressed={shown}
              onClick={() => setShown((s) => !s)}
              className={iconButton}
            >
              {shown ? <EyeOff aria-hidden className="size-4" /> : <Eye aria-hidden className="size-4" />}
            </button>
          </WithTooltip>
          <WithTooltip text={locked ? 'Unlock to edit' : 'Lock to prevent editing'}>
            <button
              type="button"
              aria-label={locked ? 'Unlock to edit' : 'Lock to prevent editing'}
              onClick={() => setLocked((l) => !l)}
              className={`${iconButton} ${shaking ? 'animate-vibrate' : ''}`}
            >
              {locked ? <Lock aria-hidden className="size-4" /> : <LockOpen aria-hidden className="size-4" />}
            </button>
          </WithTooltip>
        </div>
      </div>
    </div>
  );
}
