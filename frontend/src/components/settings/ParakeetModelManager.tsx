// The Parakeet models: the recommended one first, each with its download and
// its place as the transcription model.
import { useModelDownloads } from '../../hooks/useModelDownloads';
import { parakeetModels, type ParakeetModelInfo } from '../../services/speechModels';
import { ModelCard, ModelListError, ModelListPlaceholders, SelectedBadge, SelectedModelLine } from './ModelCard';
import { orderParakeetModels, parakeetDisplayName, parakeetEntry, statusView } from '../../logic/modelCatalog';
import type { ModelManagerProps } from './WhisperModelManager';

const readyIcon = (name: string) => parakeetEntry(name)?.icon ?? '✓';

export function ParakeetModelManager({ selectedModel = null, onModelSelect, autoSave = false }: ModelManagerProps) {
  const list = useModelDownloads<ParakeetModelInfo>({
    api: parakeetModels,
    displayName: parakeetDisplayName,
    readyIcon,
    selectedModel,
    onModelSelect,
    autoSave,
  });

  if (list.load.kind === 'loading') return <ModelListPlaceholders count={2} />;
  if (list.load.kind === 'failed') return <ModelListError message={list.load.message} />;

  return (
    <div className="space-y-4">
      <div className="space-y-3 pt-2">
        {orderParakeetModels(list.models).map((model) => {
          const entry = parakeetEntry(model.name);
          const status = statusView(model.status);
          const name = parakeetDisplayName(model.name);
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
              corner={
                entry?.recommended ? (
                  <span className="rounded-full bg-primary px-2 py-0.5 text-xs font-medium text-primary-foreground">
                    Recommended
                  </span>
                ) : undefined
              }
              heading={(nameId) => (
                <span className="flex flex-wrap items-center gap-2">
                  <span aria-hidden>{entry?.icon ?? '📦'}</span>
                  <span id={nameId} className="font-medium text-foreground">
                    {name}
                  </span>
                  {selected && status.kind === 'available' && <SelectedBadge />}
                </span>
              )}
              details={<p>{entry?.tagline ?? model.description}</p>}
              onPick={() => void list.pick(model.name)}
              onDownload={() => void list.download(model.name)}
              onCancel={() => void list.cancel(model.name)}
              onDelete={() => void list.remove(model.name)}
            />
          );
        })}
      </div>
      {selectedModel && (
        <SelectedModelLine
          displayName={parakeetDisplayName(selectedModel)}
          downloaded={list.models.some((m) => m.name === selectedModel && statusView(m.status).kind === 'available')}
        />
      )}
    </div>
  );
}
