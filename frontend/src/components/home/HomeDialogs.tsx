// The home page's two dialogs: the transcription language and the
// transcription model.
import { lazy, Suspense, useState, type ReactNode } from 'react';
import { Dialog, Switch } from 'radix-ui';
import { X } from 'lucide-react';
import { toast } from '../ui/toast';
import { errorText } from '../../bridge';
import { useConfig } from '../../contexts/ConfigContext';
import { Analytics } from '../../services/analytics';
import {
  TRANSCRIPTION_LANGUAGES,
  transcriptionLanguageLabel,
  transcriptionLanguageName,
} from '../../logic/transcriptionLanguages';
import { focusRing } from '../ui/styles';

// The model lists load with the dialog, so the home page's own script stays small.
const TranscriptSettings = lazy(() =>
  import('../settings/TranscriptSettings').then((m) => ({ default: m.TranscriptSettings })),
);

const doneButton = `rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 ${focusRing}`;
const outlineButton = `rounded-md border px-4 py-2 text-sm font-medium hover:bg-accent hover:text-accent-foreground ${focusRing}`;

function HomeDialog({
  open,
  onClose,
  title,
  children,
  footer,
}: {
  open: boolean;
  onClose: () => void;
  title: string;
  children: ReactNode;
  footer: ReactNode;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-4rem)] w-[min(36rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border bg-popover text-popover-foreground shadow-lg"
        >
          <div className="flex items-center justify-between border-b px-6 py-4">
            <Dialog.Title className="text-lg font-semibold">{title}</Dialog.Title>
            <Dialog.Close aria-label="Close" className={`rounded p-1 hover:bg-accent ${focusRing}`}>
              <X aria-hidden className="size-4" />
            </Dialog.Close>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">{children}</div>
          <div className="flex items-center justify-between gap-4 border-t px-6 py-4">{footer}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function TranscriptionLanguagePicker({ isRecording }: { isRecording: boolean }) {
  const { selectedLanguage, setSelectedLanguage } = useConfig();
  const [saving, setSaving] = useState(false);
  const name = transcriptionLanguageName(selectedLanguage);

  const choose = async (code: string) => {
    setSaving(true);
    const chosen = transcriptionLanguageName(code);
    try {
      setSelectedLanguage(code);
      void Analytics.track('language_selected', {
        language_code: code,
        is_auto_detect: code === 'auto' ? 'true' : 'false',
        is_auto_translate: code === 'auto-translate' ? 'true' : 'false',
      });
      toast.success('Language preference saved', { description: `Transcription language set to ${chosen}` });
    } catch (error) {
      toast.error('Failed to save language preference', { description: errorText(error) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="space-y-3">
      <label htmlFor="transcription-language" className="block font-medium">
        Transcription Language
      </label>
      <select
        id="transcription-language"
        value={selectedLanguage}
        disabled={isRecording || saving}
        onChange={(e) => void choose(e.target.value)}
        className={`w-full rounded-md border border-input bg-background px-3 py-2 text-sm disabled:opacity-60 ${focusRing}`}
      >
        {TRANSCRIPTION_LANGUAGES.map((language) => (
          <option key={language.code} value={language.code}>
            {transcriptionLanguageLabel(language)}
          </option>
        ))}
      </select>
      <p className="text-sm">
        <span className="text-muted-foreground">Current:</span> {name}
      </p>
      {selectedLanguage === 'auto' || !TRANSCRIPTION_LANGUAGES.some((l) => l.code === selectedLanguage) ? (
        <div className="rounded-md border border-yellow-300 bg-yellow-50 p-3 text-sm text-yellow-950 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-100">
          <p className="font-medium">⚠️ Auto Detect may produce incorrect results</p>
          <p>For best accuracy, select your specific language (e.g., English, Spanish, etc.)</p>
        </div>
      ) : selectedLanguage === 'auto-translate' ? (
        <div className="rounded-md border border-blue-300 bg-blue-50 p-3 text-sm text-blue-950 dark:border-blue-700 dark:bg-blue-950 dark:text-blue-100">
          <p className="font-medium">🌐 Translation Mode Active</p>
          <p>
            All audio will be automatically translated to English. Best for multilingual meetings where you need English
            output.
          </p>
        </div>
      ) : (
        <p className="text-sm text-muted-foreground">Transcription will be optimized for {name}</p>
      )}
    </div>
  );
}

export function LanguageSettingsDialog({
  open,
  onClose,
  isRecording,
}: {
  open: boolean;
  onClose: () => void;
  isRecording: boolean;
}) {
  return (
    <HomeDialog
      open={open}
      onClose={onClose}
      title="Language Settings"
      footer={
        <>
          <span />
          <button type="button" className={doneButton} onClick={onClose}>
            Done
          </button>
        </>
      }
    >
      <TranscriptionLanguagePicker isRecording={isRecording} />
    </HomeDialog>
  );
}

/** Opened with a message when a start found no model ("setup required"), without one from the panel. */
export function ModelSelectorDialog({
  open,
  message,
  onClose,
}: {
  open: boolean;
  message: string;
  onClose: () => void;
}) {
  const { showConfidenceIndicator, toggleConfidenceIndicator, transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  const setupRequired = message !== '';
  return (
    <HomeDialog
      open={open}
      onClose={onClose}
      title={setupRequired ? 'Speech Recognition Setup Required' : 'Transcription Model Settings'}
      footer={
        <>
          <div className="flex items-center gap-3">
            <Switch.Root
              id="confidence-indicators"
              checked={showConfidenceIndicator}
              onCheckedChange={toggleConfidenceIndicator}
              className={`relative h-6 w-11 shrink-0 rounded-full border-2 border-transparent bg-input data-[state=checked]:bg-primary ${focusRing}`}
            >
              <Switch.Thumb className="block size-5 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-5" />
            </Switch.Root>
            <label htmlFor="confidence-indicators" className="text-sm">
              <span className="block font-medium">Show Confidence Indicators</span>
              <span className="block text-muted-foreground">
                Display colored dots showing transcription confidence quality
              </span>
            </label>
          </div>
          <button type="button" className={setupRequired ? outlineButton : doneButton} onClick={onClose}>
            {setupRequired ? 'Cancel' : 'Done'}
          </button>
        </>
      }
    >
      {setupRequired && (
        <p className="mb-4 rounded-md border border-yellow-300 bg-yellow-50 p-3 text-sm text-yellow-950 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-100">
          {message}
        </p>
      )}
      <Suspense fallback={<p className="text-sm text-muted-foreground">Loading models...</p>}>
        <TranscriptSettings
          transcriptModelConfig={transcriptModelConfig}
          setTranscriptModelConfig={setTranscriptModelConfig}
          onModelSelect={onClose}
        />
      </Suspense>
    </HomeDialog>
  );
}
