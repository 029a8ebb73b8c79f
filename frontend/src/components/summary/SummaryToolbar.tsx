// The summary pane's toolbar: start or stop a generation, the summary
// language, the summary model settings (in a dialog the generation flow opens
// too) and the template for the next generation.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { Dialog, DropdownMenu, VisuallyHidden } from 'radix-ui';
import { Tooltip } from '../ui/tooltipParts';
import { Check, FileText, Loader2, Settings2, Sparkles, Square, X } from 'lucide-react';
import { Analytics } from '../../services/analytics';
import type { ModelConfig } from '../../services/config';
import type { SummaryTemplate } from '../../services/summary';
import type { SummaryStatus } from '../../hooks/useSummaryGeneration';
import { ModelSettingsPanel } from '../settings/ModelSettingsPanel';
import { focusRing } from '../ui/styles';
import { checkModelFromToolbar } from './toolbarModelCheck';
import { toolbarButton, ToolbarTooltip } from './toolbarStyles';

export interface SummaryToolbarProps {
  modelConfig: ModelConfig;
  setModelConfig: (config: ModelConfig) => void;
  /** Stores the configuration; a rejection means it was not saved (and the user was told). */
  onSaveModelConfig: (config: ModelConfig) => Promise<void>;
  onGenerateSummary: (customPrompt: string) => void | Promise<void>;
  onStopGeneration: () => void | Promise<void>;
  /** The summary context typed under the transcript. */
  customPrompt: string;
  summaryStatus: SummaryStatus;
  availableTemplates: SummaryTemplate[];
  selectedTemplate: string;
  onTemplateSelect: (templateId: string, templateName: string) => void;
  hasTranscripts: boolean;
  hasSummary: boolean;
  /** Receives the opener of the model settings dialog, so that the generation flow can open it too. */
  onOpenModelSettings?: (open: () => void) => void;
  /** The summary language button. */
  languageSlot?: ReactNode;
}

function WithTooltip({ text, children }: { text: string; children: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <ToolbarTooltip>{text}</ToolbarTooltip>
    </Tooltip.Root>
  );
}

export function SummaryToolbar({
  modelConfig,
  setModelConfig,
  onSaveModelConfig,
  onGenerateSummary,
  onStopGeneration,
  customPrompt,
  summaryStatus,
  availableTemplates,
  selectedTemplate,
  onTemplateSelect,
  hasTranscripts,
  hasSummary,
  onOpenModelSettings,
  languageSlot,
}: SummaryToolbarProps) {
  const [checking, setChecking] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const openSettings = useCallback(() => setSettingsOpen(true), []);

  useEffect(() => {
    onOpenModelSettings?.(openSettings);
  }, [onOpenModelSettings, openSettings]);

  if (!hasTranscripts) return null;
  const running = summaryStatus === 'processing' || summaryStatus === 'regenerating';

  const generate = async () => {
    void Analytics.trackButtonClick('generate_summary', 'meeting_details');
    setChecking(true);
    let ready = false;
    try {
      ready = await checkModelFromToolbar(modelConfig, openSettings);
    } finally {
      setChecking(false);
    }
    if (ready) await onGenerateSummary(customPrompt);
  };

  const stop = () => {
    void Analytics.trackButtonClick('stop_summary_generation', 'meeting_details');
    void onStopGeneration();
  };

  const save = async (config: ModelConfig) => {
    try {
      await onSaveModelConfig(config);
    } finally {
      setSettingsOpen(false);
    }
  };

  const generateLabel = checking ? 'Processing...' : hasSummary ? 'Regenerate Summary' : 'Generate Summary';
  const generateTip = checking ? 'Checking models...' : hasSummary ? 'Regenerate AI Summary' : 'Generate AI Summary';

  return (
    <>
      <div role="group" aria-label="Summary actions" className="inline-flex shrink-0 items-center divide-x rounded-md border bg-background shadow-sm">
        {running ? (
          <WithTooltip text="Stop summary generation">
            <button
              type="button"
              onClick={stop}
              className={`${toolbarButton} text-red-700 ring-1 ring-inset ring-red-600 hover:text-red-800 dark:text-red-400 dark:ring-red-500 dark:hover:text-red-300`}
            >
              <Square aria-hidden className="size-3.5 fill-current" />
              <span className="sr-only xl:not-sr-only">Stop</span>
            </button>
          </WithTooltip>
        ) : (
          <WithTooltip text={generateTip}>
            <button type="button" onClick={() => void generate()} disabled={checking} className={toolbarButton}>
              {checking ? (
                <Loader2 aria-hidden className="size-4 animate-spin" />
              ) : (
                <Sparkles aria-hidden className="size-4" />
              )}
              <span className="sr-only xl:not-sr-only">{generateLabel}</span>
            </button>
          </WithTooltip>
        )}

        {languageSlot}

        <WithTooltip text="Summary Settings (AI Model)">
          <button type="button" aria-label="Summary settings (AI model)" onClick={openSettings} className={toolbarButton}>
            <Settings2 aria-hidden className="size-4" />
          </button>
        </WithTooltip>

        {availableTemplates.length > 0 && (
          <DropdownMenu.Root>
            <Tooltip.Root>
              <Tooltip.Trigger asChild>
                <DropdownMenu.Trigger asChild>
                  <button type="button" aria-label="Select summary template" className={toolbarButton}>
                    <FileText aria-hidden className="size-4" />
                  </button>
                </DropdownMenu.Trigger>
              </Tooltip.Trigger>
              <ToolbarTooltip>Select summary template</ToolbarTooltip>
            </Tooltip.Root>
            <DropdownMenu.Portal>
              <DropdownMenu.Content
                align="end"
                sideOffset={6}
                className="z-50 min-w-52 rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
              >
                <DropdownMenu.RadioGroup
                  value={selectedTemplate}
                  onValueChange={(id) => {
                    const template = availableTemplates.find((t) => t.id === id);
                    if (template) onTemplateSelect(template.id, template.name);
                  }}
                >
                  {availableTemplates.map((template) => (
                    <DropdownMenu.RadioItem
                      key={template.id}
                      value={template.id}
                      title={template.description || undefined}
                      className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground"
                    >
                      <span className="min-w-0 flex-1">{template.name}</span>
                      <span className="flex size-4 items-center justify-center">
                        <DropdownMenu.ItemIndicator>
                          <Check aria-hidden className="size-4" />
                        </DropdownMenu.ItemIndicator>
                      </span>
                    </DropdownMenu.RadioItem>
                  ))}
                </DropdownMenu.RadioGroup>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        )}
      </div>

      <Dialog.Root open={settingsOpen} onOpenChange={setSettingsOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
          <Dialog.Content
            aria-describedby={undefined}
            className="fixed left-1/2 top-1/2 z-50 max-h-[calc(100vh-4rem)] w-[min(42rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg"
          >
            <VisuallyHidden.Root asChild>
              <Dialog.Title>Model Settings</Dialog.Title>
            </VisuallyHidden.Root>
            <Dialog.Close aria-label="Close" className={`absolute right-4 top-4 rounded p-1 hover:bg-accent ${focusRing}`}>
              <X aria-hidden className="size-4" />
            </Dialog.Close>
            <ModelSettingsPanel
              modelConfig={modelConfig}
              setModelConfig={setModelConfig}
              onSave={save}
              skipInitialFetch
              layout="dialog"
            />
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </>
  );
}
