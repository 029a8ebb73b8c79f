// The start sequence's pure parts: the meeting's name, the stop's save path
// and what a failed start tells the user.

const two = (n: number) => String(n).padStart(2, '0');

/** "Meeting dd_mm_yy_hh_mm_ss" in local time. */
export function meetingNameFor(now: Date): string {
  const parts = [
    now.getDate(),
    now.getMonth() + 1,
    now.getFullYear() % 100,
    now.getHours(),
    now.getMinutes(),
    now.getSeconds(),
  ];
  return `Meeting ${parts.map(two).join('_')}`;
}

/** The path handed to `stop_recording`: the application data folder and the UTC time, without ":" or ".". */
export function stopSavePath(appDataFolder: string, now: Date): string {
  const stamp = now.toISOString().replace(/[:.]/g, '-');
  return `${appDataFolder.replace(/\/+$/, '')}/recording-${stamp}.wav`;
}

export interface StartFailure {
  title: string;
  /** Lines; the ones after the first are shown indented. */
  message: string;
}

// Checked in order, case-sensitively: the first row whose words the error contains names it.
const START_FAILURES: readonly { words: readonly string[]; failure: StartFailure }[] = [
  {
    words: ['microphone', 'mic', 'input'],
    failure: {
      title: 'Microphone Not Available',
      message:
        'Unable to access your microphone. Please check that:\n• Your microphone is connected\n• The app has microphone permissions\n• No other app is using the microphone',
    },
  },
  {
    words: ['system audio', 'speaker', 'output'],
    failure: {
      title: 'System Audio Not Available',
      message:
        'Unable to capture system audio. Please check that:\n• A virtual audio device (like BlackHole) is installed\n• The app has screen recording permissions (macOS)\n• System audio is properly configured',
    },
  },
  {
    words: ['permission'],
    failure: {
      title: 'Permission Required',
      message:
        'Recording permissions are required. Please:\n• Grant microphone access in System Settings\n• Grant screen recording access for system audio (macOS)\n• Restart the app after granting permissions',
    },
  },
];

export const RECORDING_FAILED: StartFailure = {
  title: 'Recording Failed',
  message: 'Unable to start recording. Please check your audio device settings and try again.',
};

/** The title of a start refused because the recording's audio could not be saved. */
export const FFMPEG_NEEDED_TITLE = 'Recording Needs FFmpeg';

export function classifyStartFailure(errorText: string): StartFailure {
  // The back end's refusal says what is missing and how to get it: shown as it stands.
  if (errorText.includes('FFmpeg')) {
    return { title: FFMPEG_NEEDED_TITLE, message: errorText.replace(/^Failed to start recording: /, '') };
  }
  return START_FAILURES.find(({ words }) => words.some((w) => errorText.includes(w)))?.failure ?? RECORDING_FAILED;
}

/** A date and time stamped in a meeting's title (YYYY-MM-DD_HH-MM-SS), as local time; null without one. */
export function dateInTitle(title: string): Date | null {
  const m = /(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})/.exec(title);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  const date = new Date(year, month - 1, day, hour, minute, second);
  // A stamp such as 2026-13-40 is no date.
  if (date.getMonth() !== month - 1 || date.getDate() !== day || hour > 23 || minute > 59 || second > 59) return null;
  return date;
}
