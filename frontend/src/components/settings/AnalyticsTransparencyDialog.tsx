// What analytics sends and what it never sends, shown before the user turns
// analytics off, so that the choice is made knowing both.
import { Dialog } from 'radix-ui';
import { X } from 'lucide-react';
import { focusRing } from '../ui/styles';

const COLLECTED: { heading: string; items: string[]; note: string }[] = [
  {
    heading: '1. Model Families',
    items: [
      '• Transcription model family (e.g., "whisper", "parakeet")',
      '• Summary model family (e.g., "llama", "claude", "custom")',
      '• Model provider (e.g., "Local", "Ollama", "OpenRouter")',
    ],
    note: 'Exact or custom model names are reduced to a fixed family bucket before sending',
  },
  {
    heading: '2. Aggregate Meeting Metrics',
    items: [
      '• Recording duration (e.g., "125 seconds")',
      '• Pause duration (e.g., "5 seconds")',
      '• Number of transcript segments',
      '• Number of audio chunks processed',
    ],
    note: 'Helps us optimize performance and understand usage patterns',
  },
  {
    heading: '3. Device Types (Not Names)',
    items: ['• Microphone type: "Bluetooth" or "Wired" or "Unknown"', '• System audio type: "Bluetooth" or "Wired" or "Unknown"'],
    note: 'Helps us improve compatibility, NOT the actual device names',
  },
  {
    heading: '4. App Usage Patterns',
    items: [
      '• App started/stopped events',
      '• Session duration',
      '• Feature usage (e.g., "settings changed")',
      '• Success or error occurrence only, never the error message',
    ],
    note: 'Helps us improve user experience',
  },
  {
    heading: '5. Platform Information',
    items: [
      '• Operating-system family (e.g., "macOS", "Windows")',
      '• App version (automatically included in all events)',
      '• Architecture (e.g., "x86_64", "aarch64")',
    ],
    note: 'Helps us prioritize platform support',
  },
];

const NOT_COLLECTED = [
  '• ❌ Meeting names or titles',
  '• ❌ File names, file paths, or meeting folders',
  '• ❌ Meeting transcripts or content',
  '• ❌ Audio recordings',
  '• ❌ Device names (only types: Bluetooth/Wired)',
  '• ❌ Meeting IDs or the random installation ID in custom event fields',
  '• ❌ Raw error messages, provider responses, or settings values',
  '• ❌ Exact OS versions, user-agent strings, email, or account details',
];

// Every value a text, as the pipeline sends it.
const EXAMPLE_EVENT = JSON.stringify(
  {
    event: 'meeting_ended',
    app_version: '1.1.0',
    transcription_provider: 'parakeet',
    transcription_model_family: 'parakeet',
    summary_provider: 'ollama',
    summary_model_family: 'llama',
    total_duration_seconds: '125.5',
    microphone_device_type: 'Wired',
    system_audio_device_type: 'Bluetooth',
    chunks_processed: '150',
    had_fatal_error: 'false',
  },
  null,
  2,
);

export function AnalyticsTransparencyDialog({
  open,
  onKeep,
  onConfirmDisable,
}: {
  open: boolean;
  /** Closes the dialog; analytics stays on. */
  onKeep: () => void;
  onConfirmDisable: () => void;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onKeep()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[90vh] w-[min(40rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border bg-popover text-popover-foreground shadow-lg"
        >
          <div className="flex items-center justify-between border-b px-6 py-4">
            <Dialog.Title className="text-lg font-semibold">What Analytics Collects</Dialog.Title>
            <Dialog.Close aria-label="Close" className={`rounded p-1 hover:bg-accent ${focusRing}`}>
              <X aria-hidden className="size-4" />
            </Dialog.Close>
          </div>
          <div className="custom-scrollbar min-h-0 flex-1 space-y-4 overflow-y-auto px-6 py-4 text-sm">
            <div className="rounded-lg border border-green-300 bg-green-50 p-4 text-green-950 dark:border-green-800 dark:bg-green-950 dark:text-green-100">
              <h3 className="font-semibold">Analytics Is Optional and Content-Free</h3>
              <p className="mt-1">
                Analytics is off by default. If you enable it, Pelko sends pseudonymous usage metrics under a random
                installation identifier. It never sends meeting content, meeting identifiers, names, file paths, raw
                errors, or account details.
              </p>
            </div>
            <h3 className="font-semibold">Data We Collect When Enabled:</h3>
            {COLLECTED.map((group) => (
              <div key={group.heading} className="rounded-lg border p-4">
                <h4 className="font-medium">{group.heading}</h4>
                <ul className="mt-2 space-y-1">
                  {group.items.map((item) => (
                    <li key={item}>{item}</li>
                  ))}
                </ul>
                <p className="mt-2 italic text-muted-foreground">{group.note}</p>
              </div>
            ))}
            <div className="rounded-lg border border-red-300 bg-red-50 p-4 text-red-950 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
              <h3 className="font-semibold">What We DON'T Collect:</h3>
              <ul className="mt-2 space-y-1">
                {NOT_COLLECTED.map((item) => (
                  <li key={item}>{item}</li>
                ))}
              </ul>
            </div>
            <p className="text-muted-foreground">
              PostHog receives the random installation identifier only as the event's pseudonymous distinct ID so events
              from one installation can be grouped. The identifier is not a meeting ID, account ID, or email address,
              and it is not added to custom event fields.
            </p>
            <div>
              <h3 className="font-semibold">Example Event:</h3>
              <pre className="mt-2 overflow-x-auto rounded-lg bg-muted p-3 font-mono text-xs">{EXAMPLE_EVENT}</pre>
            </div>
          </div>
          <div className="flex items-center justify-between gap-3 border-t px-6 py-4">
            <button
              type="button"
              onClick={onKeep}
              className={`rounded-md border border-input px-3 py-1.5 text-sm font-medium hover:bg-accent ${focusRing}`}
            >
              Keep Analytics Enabled
            </button>
            <button
              type="button"
              onClick={onConfirmDisable}
              className={`rounded-md bg-destructive px-3 py-1.5 text-sm font-medium text-destructive-foreground hover:bg-destructive/90 ${focusRing}`}
            >
              Confirm: Disable Analytics
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
