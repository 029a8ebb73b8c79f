// Whether the back end finds a microphone and a system-audio device to record from.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, isInDesktopShell } from '../bridge';
import { getAudioDevices } from '../services/audioDevices';

export interface AudioDeviceCheck {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  isChecking: boolean;
  error: string | null;
}

export const DEVICE_CHECK_FAILED = 'Failed to check permissions';

export function useAudioDeviceCheck(): AudioDeviceCheck & { checkDevices: () => Promise<void> } {
  const [check, setCheck] = useState<AudioDeviceCheck>({
    hasMicrophone: false,
    hasSystemAudio: false,
    isChecking: true,
    error: null,
  });
  const mounted = useRef(true);

  const checkDevices = useCallback(async () => {
    setCheck((previous) => ({ ...previous, isChecking: true }));
    let next: AudioDeviceCheck;
    try {
      const devices = (await getAudioDevices()) ?? [];
      next = {
        hasMicrophone: devices.some((d) => d.device_type === 'Input'),
        hasSystemAudio: devices.some((d) => d.device_type === 'Output'),
        isChecking: false,
        error: null,
      };
    } catch (error) {
      next = { hasMicrophone: false, hasSystemAudio: false, isChecking: false, error: errorText(error) || DEVICE_CHECK_FAILED };
    }
    if (mounted.current) setCheck(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    if (isInDesktopShell()) void checkDevices();
    else setCheck({ hasMicrophone: false, hasSystemAudio: false, isChecking: false, error: null });
    return () => {
      mounted.current = false;
    };
  }, [checkDevices]);

  return { ...check, checkDevices };
}
