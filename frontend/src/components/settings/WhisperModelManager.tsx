// The Whisper models: the main sizes first, the others under "Advanced
// Models", each with its download and its place as the transcription model.
import { useId, useState } from 'react';
import { ChevronDown } from 'lucide-react';
import { useModelDownloads } from '../../hooks/useModelDownloads';
import { whisperModels, type WhisperModelInfo } from '../../services/speechModels';
import {
  Badge,
  ModelCard,
  ModelListError,
  ModelListPlaceholders,
  SelectedBadge,
  SelectedModelLine,
} from './ModelCard';
import {
  formatSize,
  quantizationBadge,
  splitWhisperModels,
  statusView,
  tierIcon,
  whisperDisplayName,
  whisperSummary,
} from '../../logic/modelCatalog';

export interface ModelManagerProps {
  /** The configured model when the configured provider is this engine. */
  selectedModel?: string | null;
  /** Called with the picked or finished model, or with "" after the selected model was deleted. */
  onModelSelect: (name: string) => void;
  /** Save the choice as the transcript configuration. */
  autoSave?: boolean;
}

const readyIcon = (name: string, models: readonly WhisperModelInfo[]) => {
  const model = models.find((m) => m.name === name);
  return model ? tierIcon(model.accuracy) : '⚡';
};

export function WhisperModelManager({ selectedModel = null, onModelSelect, autoSave = false }: ModelManagerProps) {
  const list = useModelDownloads<WhisperModelInfo>({
    api: whisperModels,
    displayName: whisperDisplayName,
    readyIcon,
    selectedModel,
    onModelSelect,
    autoSave,
    rememberDownloads: true,
  });
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const advancedId = useId();

  if (list.load.kind === 'loading') return <ModelListPlaceholders count={3} />;
  if (list.load.kind === 'failed') return <ModelListError message={list.load.message} />;

  const { main, advanced } = splitWhisperModels(list.models);
  const card = (model: WhisperModelInfo) => {
    const status = statusView(model.status);
    const name = whisperDisplayName(model.name);
    const badge = quantizationBadge(model.name);
    const selected = model.name === selectedModel;
    return (
      <ModelCard
        key={model.name}
        name={model.name}
        displayName={name}
        status={status}
        sizeMb={model.size_mb}
        selected={selected}
        downloadInProgress={list.isDownloading(model.name)}
        heading={(nameId) => (
          <span className="flex flex-wrap items-center gap-x-2 gap-y-1">
            <span aria-hidden>{tierIcon(model.accuracy)}</span>
            <span id={nameId} className="font-medium text-foreground">
              {name}
            </span>
            <span aria-hidden className="text-muted-foreground">
              •
            </span>
            <span className="text-sm text-muted-foreground">{whisperSummary(model)}</span>
            {selected && status.kind === 'available' && <SelectedBadge />}
            {badge && <Badge tone={badge.tone}>{badge.label}</Badge>}
          </span>
        )}
        details={
          <p className="flex flex-wrap gap-x-4 gap-y-1">
            <span>
              <span aria-hidden>📦 </span>
              {formatSize(model.size_mb)}
            </span>
            <span>
              <span aria-hidden>🎯 </span>Capacity tier: {model.accuracy}
            </span>
            <span>
              <span aria-hidden>⚡ </span>
              {model.speed} processing
            </span>
          </p>
        }
        onPick={() => void list.pick(model.name)}
        onDownload={() => void list.download(model.name)}
        onCancel={() => void list.cancel(model.name)}
        onDelete={() => void list.remove(model.name)}
      />
    );
  };

  return (
    <div className="space-y-4">
      {main.length > 0 && <div className="space-y-3">{main.map(card)}</div>}
      {advanced.length > 0 && (
        <div className="space-y-3">
          <button
            type="button"
            aria-expanded={advancedOpen}
            aria-controls={advancedId}
            onClick={() => setAdvancedOpen((open) => !open)}
            className="flex items-center gap-1 rounded text-sm font-medium text-muted-foreground hover:text-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring"
          >
            <ChevronDown aria-hidden className={`size-4 transition-transform ${advancedOpen ? '' : '-rotate-90'}`} />
            Advanced Models
          </button>
          {advancedOpen && (
            <div id={advancedId} className="space-y-3">
              {advanced.map(card)}
            </div>
          )}
        </div>
      )}
      {selectedModel && (
        <SelectedModelLine
          displayName={whisperDisplayName(selectedModel)}
          downloaded={list.models.some((m) => m.name === selectedModel && statusView(m.status).kind === 'available')}
        />
      )}
    </div>
  );
}
