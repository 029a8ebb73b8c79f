// The audio devices the back end can record from.
import { invoke } from '../bridge';

export interface AudioDevice {
  name: string;
  device_type: 'Input' | 'Output';
}

export const getAudioDevices = () => invoke<AudioDevice[]>('get_audio_devices');
