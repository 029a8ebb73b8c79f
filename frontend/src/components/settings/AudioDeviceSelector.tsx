// The microphone and system-audio choice of the recording settings. It keeps
// no preference of its own: every pick goes to the host as the whole new
// choice, and the host stores it.
import { useCallback, useEffect, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { SelectField } from '../ui/SelectField';
import { Analytics } from '../../services/analytics';
import { getAudioDevices, type AudioDevice } from '../../services/audioDevices';
import {
  choiceOf,
  DEFAULT_DEVICE,
  deviceCategory,
  deviceSelectionValue,
  isBluetoothCategory,
} from '../../logic/audioDeviceChoice';
import { focusRing } from '../ui/styles';

export interface DeviceChoice {
  micDevice: string | null;
  systemDevice: string | null;
}

const LOAD_FAILED = 'Failed to load audio devices. Please check your system audio settings.';

function describe(choice: string | null) {
  const category = deviceCategory(choice);
  return { device_category: category, is_bluetooth: String(isBluetoothCategory(category)) };
}

function DeviceList({
  id,
  label,
  placeholder,
  defaultLabel,
  emptyNote,
  devices,
  value,
  onPick,
  disabled,
}: {
  id: string;
  label: string;
  placeholder: string;
  defaultLabel: string;
  emptyNote: string;
  devices: AudioDevice[];
  value: string | null;
  onPick: (entry: string) => void;
  disabled: boolean;
}) {
  return (
    <div className="space-y-2">
      <label htmlFor={id} className="block text-sm font-medium">
        {label}
      </label>
      <SelectField
        id={id}
        value={value ?? DEFAULT_DEVICE}
        onValueChange={onPick}
        disabled={disabled}
        placeholder={placeholder}
        options={[
          { value: DEFAULT_DEVICE, label: defaultLabel },
          ...devices.map((d) => ({ value: deviceSelectionValue(d), label: d.name })),
        ]}
      />
      {devices.length === 0 && <p className="text-sm text-muted-foreground">{emptyNote}</p>}
    </div>
  );
}

export function AudioDeviceSelector({
  selectedDevices,
  onDeviceChange,
  disabled = false,
}: {
  selectedDevices: DeviceChoice;
  onDeviceChange: (devices: DeviceChoice) => void;
  disabled?: boolean;
}) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async (alive: () => boolean = () => true) => {
    setError(null);
    try {
      const listed = await getAudioDevices();
      if (alive()) setDevices(Array.isArray(listed) ? listed : []);
    } catch {
      if (alive()) {
        setDevices([]);
        setError(LOAD_FAILED);
      }
    } finally {
      if (alive()) {
        setLoading(false);
        setRefreshing(false);
      }
    }
  }, []);

  useEffect(() => {
    let mounted = true;
    void load(() => mounted);
    return () => {
      mounted = false;
    };
  }, [load]);

  const refresh = () => {
    setRefreshing(true);
    void load();
  };

  const pickMicrophone = (entry: string) => {
    const micDevice = choiceOf(entry);
    onDeviceChange({ ...selectedDevices, micDevice });
    Analytics.track('microphone_selected', {
      ...describe(micDevice),
      has_system_audio: String(selectedDevices.systemDevice !== null),
    }).catch((e) => console.error('Failed to track microphone selection:', e));
  };

  const pickSystemAudio = (entry: string) => {
    const systemDevice = choiceOf(entry);
    onDeviceChange({ ...selectedDevices, systemDevice });
    Analytics.track('system_audio_selected', {
      ...describe(systemDevice),
      has_microphone: String(selectedDevices.micDevice !== null),
    }).catch((e) => console.error('Failed to track system audio selection:', e));
  };

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between">
        <h3 className="text-base font-medium">Audio Devices</h3>
        <button
          type="button"
          aria-label="Refresh audio devices"
          title="Refresh audio devices"
          onClick={refresh}
          disabled={refreshing || disabled}
          className={`rounded-md p-2 text-muted-foreground hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
        >
          <RefreshCw aria-hidden className={`size-4 ${refreshing ? 'animate-spin' : ''}`} />
        </button>
      </div>

      {error && (
        <p role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm text-red-800 dark:text-red-200">
          {error}
        </p>
      )}

      {loading ? (
        <div aria-busy="true" aria-label="Loading audio devices" className="space-y-4">
          {[0, 1].map((i) => (
            <div key={i} className="space-y-2">
              <div className="h-4 w-24 animate-pulse rounded bg-muted" />
              <div className="h-10 w-full animate-pulse rounded-md bg-muted" />
            </div>
          ))}
        </div>
      ) : (
        <>
          <DeviceList
            id="audio-device-microphone"
            label="Microphone"
            placeholder="Select Microphone"
            defaultLabel="Default Microphone"
            emptyNote="No microphone devices found"
            devices={devices.filter((d) => d.device_type === 'Input')}
            value={selectedDevices.micDevice}
            onPick={pickMicrophone}
            disabled={disabled}
          />
          <DeviceList
            id="audio-device-system"
            label="System Audio"
            placeholder="Select System Audio"
            defaultLabel="Default System Audio"
            emptyNote="No system audio devices found"
            devices={devices.filter((d) => d.device_type === 'Output')}
            value={selectedDevices.systemDevice}
            onPick={pickSystemAudio}
            disabled={disabled}
          />
        </>
      )}

      <ul className="space-y-1 text-sm text-muted-foreground">
        <li>
          • <span className="font-medium text-foreground">Microphone:</span> Records your voice and ambient sound
        </li>
        <li>
          • <span className="font-medium text-foreground">System Audio:</span> Records computer audio (music, calls, etc.)
        </li>
      </ul>
    </div>
  );
}
