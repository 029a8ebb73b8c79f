import { useEffect, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { ArrowLeft, FolderOpen } from 'lucide-react';
import { RadioGroup, Tabs } from 'radix-ui';
import { toast } from '../../components/ui/toast';
import { errorText, invoke, isInDesktopShell } from '../../bridge';
import { useTheme } from '../../theme/ThemeProvider';
import { THEME_CHOICES, type ThemeChoice } from '../../theme/theme';
import { Card } from '../../components/ui/Card';
import { useConfig } from '../../contexts/ConfigContext';
import { Analytics } from '../../services/analytics';
import { configService, openRecordingsFolder, type ModelConfig, type RecordingPreferences } from '../../services/config';
import { loadShowRecordingNotification, setShowRecordingNotification } from '../../services/recordingConsent';
import { saveModelSettings } from '../../services/modelSettings';
import { TranscriptSettings } from '../../components/settings/TranscriptSettings';
import { AudioDeviceSelector, type DeviceChoice } from '../../components/settings/AudioDeviceSelector';
import { RecordingConsentSettings } from '../../components/settings/RecordingConsentSettings';
import { RedactionSettings } from '../../components/settings/RedactionSettings';
import { ModelSettingsPanel } from '../../components/settings/ModelSettingsPanel';
import { SummaryLanguageCard } from '../../components/settings/SummaryLanguageCard';
import { SwitchRow } from '../../components/settings/settingsControls';
import { NotificationSettingsCard, useNotificationSwitch } from '../../components/settings/NotificationSettingsCard';
import { ProductTourCard } from '../../components/settings/ProductTourCard';
import { StorageLocationsCard } from '../../components/settings/StorageLocationsCard';
import { AnalyticsPane } from '../../components/settings/AnalyticsPane';
import { LearnedRulesPanel } from '../../components/learning/LearnedRulesPanel';
import { focusRing } from '../../components/ui/styles';


const TABS = [
  { value: 'general', label: 'General' },
  { value: 'recording', label: 'Recordings' },
  { value: 'Transcriptionmodels', label: 'Transcription' },
  { value: 'summaryModels', label: 'Summary' },
  { value: 'beta', label: 'Beta' },
] as const;
type TabValue = (typeof TABS)[number]['value'];

const isTab = (value: string | null): value is TabValue => TABS.some((t) => t.value === value);

const LABELS: Record<ThemeChoice, { label: string; icon: string }> = {
  system: { label: 'System', icon: 'M3 4h18v12H3zM8 20h8M12 16v4' },
  light: { label: 'Light', icon: 'M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4' },
  dark: { label: 'Dark', icon: 'M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z' },
};

/** The theme choice: System, Light or Dark. */
export function AppearanceCard() {
  const { theme, setTheme } = useTheme();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const group = useRef<HTMLDivElement>(null);

  return (
    <Card title="Appearance" description="Follow your system theme, or force light or dark.">
      {/* A radio group: one tab stop, the arrow keys move the choice. */}
      <RadioGroup.Root
        ref={group}
        aria-label="Theme"
        value={mounted ? theme : ''}
        onValueChange={(value) => setTheme(value as ThemeChoice)}
        className="inline-flex rounded-lg border p-1"
      >
        {THEME_CHOICES.map((choice) => {
          const checked = mounted && theme === choice;
          return (
            <RadioGroup.Item
              key={choice}
              value={choice}
              // Focus moving from one radio of the group to another (the arrow
              // keys) checks the radio it reaches. The group's own check on
              // focus asks whether the arrow key is still down, and on a busy
              // page the key can be up before the deferred focus lands.
              onFocus={(e) => {
                const from = e.relatedTarget;
                if (from instanceof Node && from !== e.currentTarget && group.current?.contains(from)) setTheme(choice);
              }}
              className={`flex items-center gap-2 rounded-md px-3 py-1.5 text-sm ${focusRing} ${
                checked ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:bg-accent'
              }`}
            >
              <svg aria-hidden="true" viewBox="0 0 24 24" className="h-4 w-4" fill="none" stroke="currentColor" strokeWidth="2">
                <path d={LABELS[choice].icon} />
              </svg>
              {LABELS[choice].label}
            </RadioGroup.Item>
          );
        })}
      </RadioGroup.Root>
    </Card>
  );
}

const paneCard = 'rounded-xl border bg-card p-6 text-card-foreground shadow-sm';

function GeneralPanel() {
  const { isLoadingPreferences, notificationSettings, storageLocations } = useConfig();
  const notifications = useNotificationSwitch();

  if ((isLoadingPreferences && !notificationSettings && !storageLocations) || notifications.value === null) {
    return <p className="text-sm text-muted-foreground">Loading Preferences...</p>;
  }
  return (
    <div className="space-y-6">
      <AppearanceCard />
      <NotificationSettingsCard value={notifications.value} setValue={notifications.setValue} />
      <ProductTourCard />
      <StorageLocationsCard />
      <section className={paneCard}>
        <RecordingConsentSettings />
      </section>
      <section className={paneCard}>
        <RedactionSettings />
      </section>
      <section className={paneCard}>
        <LearnedRulesPanel />
      </section>
      <section className={paneCard}>
        <AnalyticsPane />
      </section>
    </div>
  );
}

const DEFAULT_RECORDING_PREFERENCES: RecordingPreferences = {
  save_folder: '',
  auto_save: true,
  file_format: 'mp4',
  preferred_mic_device: null,
  preferred_system_device: null,
};

const track = (event: string, properties: Record<string, string>) =>
  Analytics.track(event, properties).catch((error) => console.warn(`${event} was not tracked:`, error));

/**
 * Recording preferences: saving the audio, the consent-reminder toast and the
 * default devices. When the stored preferences cannot be read, the controls
 * that write them stay disabled: a save would put defaults over the record
 * the back end still holds.
 */
function RecordingPanel() {
  const [preferences, setPreferences] = useState<RecordingPreferences>(DEFAULT_RECORDING_PREFERENCES);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [showNotification, setShowNotification] = useState(true);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const reply = await configService.getRecordingPreferences();
        if (live && reply) setPreferences({ ...DEFAULT_RECORDING_PREFERENCES, ...reply });
      } catch {
        if (!live) return;
        setLoadFailed(true);
        try {
          const folder = await invoke<string>('get_default_recordings_folder_path');
          if (live) setPreferences((p) => ({ ...p, save_folder: folder }));
        } catch {
          // The folder stays unknown.
        }
      } finally {
        if (live) setLoading(false);
      }
    })();
    loadShowRecordingNotification().then(
      (show) => live && setShowNotification(show),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const save = async (next: RecordingPreferences) => {
    setPreferences(next);
    setSaving(true);
    try {
      await invoke('set_recording_preferences', { preferences: next });
      toast.success('Device preferences saved', {
        description: `Microphone: ${next.preferred_mic_device || 'Default'}, System Audio: ${next.preferred_system_device || 'Default'}`,
      });
    } catch (error) {
      toast.error('Failed to save device preferences', { description: errorText(error) });
    } finally {
      setSaving(false);
    }
  };

  const setAutoSave = async (on: boolean) => {
    await save({ ...preferences, auto_save: on });
    track('auto_save_recording_toggled', { enabled: on ? 'true' : 'false' });
  };

  const setDevices = async (devices: DeviceChoice) => {
    await save({ ...preferences, preferred_mic_device: devices.micDevice, preferred_system_device: devices.systemDevice });
    track('default_devices_changed', {
      has_preferred_microphone: devices.micDevice ? 'true' : 'false',
      has_preferred_system_audio: devices.systemDevice ? 'true' : 'false',
    });
  };

  const setNotification = async (on: boolean) => {
    setShowNotification(on);
    try {
      await setShowRecordingNotification(on);
      toast.success('Preference saved');
      track('recording_notification_preference_changed', { enabled: on ? 'true' : 'false' });
    } catch {
      toast.error('Failed to save preference');
    }
  };

  if (loading) {
    return (
      <div className="space-y-4" aria-busy="true" aria-label="Loading recording settings">
        <div className="h-8 w-1/3 animate-pulse rounded bg-muted" />
        <div className="h-24 animate-pulse rounded bg-muted" />
      </div>
    );
  }

  const autoSave = preferences.auto_save !== false;
  const format = String(preferences.file_format ?? 'mp4');
  return (
    <div className="space-y-6">
      <section className="space-y-4 rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
        <div>
          <h2 className="text-lg font-medium">Recording Settings</h2>
          <p className="text-sm text-muted-foreground">Configure how your audio recordings are saved during meetings.</p>
        </div>
        {loadFailed && (
          <p role="alert" className="rounded-md border border-yellow-300 bg-yellow-50 p-3 text-sm text-yellow-950 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-100">
            Recording preferences could not be loaded, so they cannot be changed now. Your stored preferences are
            unaffected — close and reopen Settings to try again.
          </p>
        )}
        <SwitchRow
          id="auto-save-recordings"
          title="Save Audio Recordings"
          description="Automatically save audio files when recording stops"
          checked={autoSave}
          disabled={saving || loadFailed}
          onChange={(on) => void setAutoSave(on)}
          className="rounded-lg border p-4"
        />
        {autoSave ? (
          <>
            <div className="rounded-lg border p-4 text-sm">
              <p className="font-medium">Save Location</p>
              <div className="mt-2 flex items-center justify-between gap-3">
                <code className="min-w-0 break-all rounded bg-muted px-2 py-1 text-xs">
                  {String(preferences.save_folder || 'Default folder')}
                </code>
                <button
                  type="button"
                  onClick={() => openRecordingsFolder().catch(() => {})}
                  className={`flex shrink-0 items-center gap-2 rounded-md border px-3 py-1.5 hover:bg-accent ${focusRing}`}
                >
                  <FolderOpen aria-hidden className="size-4" />
                  Open Folder
                </button>
              </div>
            </div>
            <div className="rounded-lg border p-4 text-sm">
              <p>
                <span className="font-medium">File Format:</span> {format.toUpperCase()} files
              </p>
              <p className="mt-1 text-muted-foreground">
                Each recording is saved as audio.mp4 in a folder of its own, named after the meeting and when it
                started (Meeting name_YYYY-MM-DD_HH-MM).
              </p>
            </div>
          </>
        ) : (
          <p className="rounded-lg border p-4 text-sm text-muted-foreground">
            Audio recording is disabled. Enable "Save Audio Recordings" to automatically save your meeting audio.
          </p>
        )}
        <SwitchRow
          id="recording-start-notification"
          title="Recording Start Notification"
          description="Show reminder to inform participants when recording starts"
          checked={showNotification}
          onChange={(on) => void setNotification(on)}
          className="rounded-lg border p-4"
        />
      </section>
      <section className="space-y-4 rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
        <div>
          <h2 className="text-lg font-medium">Default Audio Devices</h2>
          <p className="text-sm text-muted-foreground">
            Set your preferred microphone and system audio devices for recording. These will be automatically selected
            when starting new recordings.
          </p>
        </div>
        <AudioDeviceSelector
          selectedDevices={{
            micDevice: preferences.preferred_mic_device ?? null,
            systemDevice: preferences.preferred_system_device ?? null,
          }}
          onDeviceChange={(devices) => void setDevices(devices)}
          disabled={saving || loadFailed}
        />
      </section>
    </div>
  );
}

function TranscriptionPanel() {
  const { transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  return (
    <section className="rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
      <TranscriptSettings transcriptModelConfig={transcriptModelConfig} setTranscriptModelConfig={setTranscriptModelConfig} />
    </section>
  );
}

/**
 * The summary settings. The model form edits the window's configuration; it is
 * offered only once the stored configuration was read, so that a save never
 * puts the window's defaults over it.
 */
function SummaryPanel() {
  const { isAutoSummary, toggleIsAutoSummary, modelConfig, setModelConfig } = useConfig();
  const [loaded, setLoaded] = useState<'loading' | 'loaded' | 'failed'>('loading');

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const reply = await configService.getModelConfig();
        if (reply?.provider === 'custom-openai') await configService.getCustomOpenAIConfig().catch(() => null);
        if (live) setLoaded('loaded');
      } catch {
        if (!live) return;
        setLoaded('failed');
        toast.error('Failed to load model settings');
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const onSave = async (config: ModelConfig) => {
    await saveModelSettings(config);
  };

  return (
    <div className="space-y-6">
      <SwitchRow
        id="auto-summary"
        title="Auto Summary"
        description="Auto Generating summary after meeting completion(Stopping)"
        checked={isAutoSummary}
        onChange={toggleIsAutoSummary}
        className="rounded-xl border bg-card p-6 text-card-foreground shadow-sm"
      />
      <SummaryLanguageCard />
      <Card title="Summary Model Configuration" description="Configure the AI model used for generating meeting summaries.">
        {loaded === 'loaded' || !isInDesktopShell() ? (
          <ModelSettingsPanel modelConfig={modelConfig} setModelConfig={setModelConfig} onSave={onSave} skipInitialFetch />
        ) : loaded === 'failed' ? (
          <p role="alert" className="rounded-md border border-yellow-300 bg-yellow-50 p-3 text-sm text-yellow-950 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-100">
            Model settings could not be loaded, so they cannot be changed now. Your stored settings are unaffected —
            close and reopen Settings to try again.
          </p>
        ) : (
          <p className="text-sm text-muted-foreground">Loading model settings...</p>
        )}
      </Card>
    </div>
  );
}

function BetaPanel() {
  return (
    <section className="space-y-4 rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
      <div className="rounded-md border border-yellow-300 bg-yellow-50 p-4 text-sm text-yellow-950 dark:border-yellow-700 dark:bg-yellow-950 dark:text-yellow-100">
        <p className="font-medium">Beta Features</p>
        <p>These features are still being tested. You may encounter issues, and we appreciate your feedback.</p>
      </div>
      <p className="text-sm text-muted-foreground">
        <span className="font-medium text-foreground">Note:</span> When disabled, beta features will be hidden. Your
        existing meetings remain unaffected.
      </p>
    </section>
  );
}

export default function SettingsPage() {
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const requested = params.get('tab');
  const tab: TabValue = isTab(requested) ? requested : 'general';
  const { setTranscriptModelConfig } = useConfig();

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    configService.getTranscriptConfig().then(
      (reply) => {
        // The key stays with the back end.
        if (live && reply) {
          setTranscriptModelConfig({ provider: reply.provider || 'localWhisper', model: reply.model || 'large-v3', apiKey: null });
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [setTranscriptModelConfig]);

  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <Tabs.Root value={tab} onValueChange={(value) => setParams({ tab: value }, { replace: true })}>
        <header className="sticky top-0 z-10 border-b bg-background">
          <div className="mx-auto flex max-w-4xl items-center gap-4 px-8 pt-6 pb-2">
            <button
              type="button"
              onClick={() => navigate(-1)}
              className={`flex items-center gap-1 rounded-md px-2 py-1 text-sm hover:bg-accent ${focusRing}`}
            >
              <ArrowLeft aria-hidden className="size-4" />
              Back
            </button>
            <h1 className="text-2xl font-semibold">Settings</h1>
          </div>
          <Tabs.List aria-label="Settings sections" className="mx-auto flex max-w-4xl gap-1 px-8">
            {TABS.map((t) => (
              <Tabs.Trigger
                key={t.value}
                value={t.value}
                className={`border-b-2 border-transparent px-3 py-2 text-sm font-medium text-muted-foreground transition-colors hover:text-foreground data-[state=active]:border-primary data-[state=active]:text-foreground ${focusRing}`}
              >
                {t.label}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
        </header>
        <div className="mx-auto max-w-4xl p-8">
          <Tabs.Content value="general">
            <GeneralPanel />
          </Tabs.Content>
          <Tabs.Content value="recording">
            <RecordingPanel />
          </Tabs.Content>
          <Tabs.Content value="Transcriptionmodels">
            <TranscriptionPanel />
          </Tabs.Content>
          <Tabs.Content value="summaryModels">
            <SummaryPanel />
          </Tabs.Content>
          <Tabs.Content value="beta">
            <BetaPanel />
          </Tabs.Content>
        </div>
      </Tabs.Root>
    </div>
  );
}
