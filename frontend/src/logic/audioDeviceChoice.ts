// How a device choice is written and how it is described to analytics. The
// back end names a device by its name followed by its kind in parentheses,
// "Speakers (output)", in the stored preferences and in the recording
// commands alike; null means the system's default device.
import type { AudioDevice } from '../services/audioDevices';

/** The list entry that stands for the system's default device (null in a choice). */
export const DEFAULT_DEVICE = 'default';

export type DeviceCategory = 'default' | 'airpods' | 'bluetooth' | 'wired';

/** "Speakers" of type Output becomes "Speakers (output)". */
export function deviceSelectionValue(device: AudioDevice): string {
  return `${device.name} (${device.device_type.toLowerCase()})`;
}

/** A list entry's value as a choice: null for the default entry. */
export function choiceOf(entry: string): string | null {
  return entry === DEFAULT_DEVICE ? null : entry;
}

// Headsets name themselves inconsistently; these fragments are the common
// tells of a wireless one ("WH-1000XM4", "Jabra BT 500", "… Wireless").
const BLUETOOTH_TELLS = ['bluetooth', 'wireless', 'wh-', 'bt '];

/** The coarse kind of a chosen device, the only thing analytics learns of it. */
export function deviceCategory(choice: string | null): DeviceCategory {
  if (choice === null || choice === DEFAULT_DEVICE) return 'default';
  const lower = choice.toLowerCase();
  if (lower.includes('airpods')) return 'airpods';
  if (BLUETOOTH_TELLS.some((tell) => lower.includes(tell))) return 'bluetooth';
  return 'wired';
}

export function isBluetoothCategory(category: DeviceCategory): boolean {
  return category === 'airpods' || category === 'bluetooth';
}
