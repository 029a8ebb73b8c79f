// The recording state context against a stand-in bridge, and the start
// sequence's pure parts.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyRecordingEvent,
  INITIAL_RECORDING_STATE,
  RECORDING_REFRESH_MS,
  RecordingStateProvider,
  RecordingStatus,
  useRecordingState,
  type RecordingState,
  type RecordingStateContextValue,
} from '../../src/contexts/RecordingStateContext';
import {
  classifyStartFailure,
  FFMPEG_NEEDED_TITLE,
  dateInTitle,
  meetingNameFor,
  RECORDING_FAILED,
  stopSavePath,
} from '../../src/logic/recordingStartSequence';
import { checkTranscriptionModel } from '../../src/services/transcriptionModels';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

/** A bridge whose back end answers `get_recording_state` from `backEnd` and whose events the test sends. */
function installBridge(answers: Record<string, () => unknown> = {}) {
  const backEnd = { is_recording: false, is_paused: false, is_active: false, recording_duration: null as number | null, active_duration: null as number | null };
  const calls: string[] = [];
  const handlers = new Map<string, Handler[]>();
  let unlistened = 0;
  window.__PELKO__ = {
    invoke: async (cmd) => {
      calls.push(cmd);
      if (cmd in answers) return answers[cmd]();
      if (cmd === 'get_recording_state') return { ...backEnd, total_pause_duration: 0, current_pause_duration: null };
      throw `Command ${cmd} not found`;
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => {
        unlistened += 1;
        handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
      };
    },
    emit: async () => null,
    mediaUrl: () => null,
  };
  return {
    backEnd,
    calls,
    send: (event: string, payload: unknown = null) => (handlers.get(event) ?? []).forEach((h) => h({ event, id: 1, payload })),
    listening: () => [...handlers.entries()].filter(([, hs]) => hs.length > 0).map(([e]) => e),
    unlistened: () => unlistened,
  };
}

let root: Root;
let seen: RecordingStateContextValue;

function Probe() {
  seen = useRecordingState();
  return null;
}

const settle = () => act(async () => {
  await Promise.resolve();
  await Promise.resolve();
});

async function mount() {
  root = createRoot(document.createElement('div'));
  await act(async () =>
    root.render(
      <RecordingStateProvider>
        <Probe />
      </RecordingStateProvider>,
    ),
  );
  await settle();
}

afterEach(() => {
  vi.useRealTimers();
  delete window.__PELKO__;
});

describe('the recording state context', () => {
  beforeEach(() => vi.useFakeTimers());

  it('mirrors the back end at mount, listens to the recording events in order and releases them on unmount', async () => {
    const bridge = installBridge();
    bridge.backEnd.is_recording = true;
    bridge.backEnd.is_active = true;
    bridge.backEnd.recording_duration = 42;
    bridge.backEnd.active_duration = 40;
    await mount();
    expect(bridge.listening()).toEqual([
      'recording-started',
      'recording-stopped',
      'recording-paused',
      'recording-resumed',
      'recording-error',
      'recording-shutdown-progress',
    ]);
    expect(seen).toMatchObject({ isRecording: true, isActive: true, recordingDuration: 42, activeDuration: 40, status: 'idle' });
    // After a reload no timer runs until the next start.
    const asked = bridge.calls.length;
    await act(async () => vi.advanceTimersByTime(5 * RECORDING_REFRESH_MS));
    expect(bridge.calls.length).toBe(asked);
    await act(async () => root.unmount());
    expect(bridge.unlistened()).toBe(6);
  });

  it('keeps the recording errors until the next start and the stop stages until the page is back at rest', async () => {
    const bridge = installBridge();
    await mount();
    await act(async () => {
      bridge.send('recording-started');
      bridge.send('recording-error', 'Audio device was disconnected');
      bridge.send('recording-error', 'the sound server is not running');
      bridge.send('recording-error', 'Audio device was disconnected');
    });
    expect(seen.recordingErrors).toEqual(['the sound server is not running', 'Audio device was disconnected']);
    expect(seen.stopProgress).toBeNull();

    await act(async () => {
      bridge.send('recording-shutdown-progress', { stage: 'stopping_audio', message: 'Stopping audio capture...', progress: 20 });
    });
    const startedAt = seen.stopProgress?.startedAt;
    expect(seen.stopProgress).toMatchObject({ stage: 'stopping_audio', drainSeconds: null });
    await act(async () => {
      vi.advanceTimersByTime(3000);
      bridge.send('recording-shutdown-progress', {
        stage: 'processing_transcripts',
        message: 'Processing transcripts... (2s elapsed)',
        progress: 40,
        detailed: true,
        elapsed_seconds: 2,
      });
      bridge.send('recording-shutdown-progress', { stage: 'unloading_model', message: 'Unloading...', progress: 70 });
    });
    // The stop keeps its first instant and the drain's last figure.
    expect(seen.stopProgress).toEqual({ stage: 'unloading_model', message: 'Unloading...', startedAt, drainSeconds: 2 });
    await act(async () => bridge.send('recording-shutdown-progress', { stage: 'complete', message: 'Recording stopped successfully', progress: 100 }));
    await act(async () => seen.setStatus('saving'));
    expect(seen.stopProgress?.stage).toBe('complete');
    await act(async () => seen.setStatus('idle'));
    expect(seen.stopProgress).toBeNull();

    await act(async () => bridge.send('recording-started'));
    expect(seen.recordingErrors).toEqual([]);
  });

  it('refreshes every 500 ms from the start to the stop, with one timer after two starts', async () => {
    const bridge = installBridge();
    await mount();
    const refreshes = () => bridge.calls.filter((c) => c === 'get_recording_state').length;
    expect(refreshes()).toBe(1);
    bridge.backEnd.is_recording = true;
    bridge.backEnd.is_active = true;
    await act(async () => {
      bridge.send('recording-started');
      bridge.send('recording-started');
    });
    expect(seen.status).toBe('recording');
    bridge.backEnd.active_duration = 3;
    await act(async () => vi.advanceTimersByTime(3 * RECORDING_REFRESH_MS));
    await settle();
    expect(refreshes()).toBe(4);
    expect(seen.activeDuration).toBe(3);

    // A pause shows from the event and is confirmed by the next refresh.
    bridge.backEnd.is_paused = true;
    bridge.backEnd.is_active = false;
    await act(async () => bridge.send('recording-paused'));
    expect(seen).toMatchObject({ isRecording: true, isPaused: true, isActive: false });
    await act(async () => vi.advanceTimersByTime(RECORDING_REFRESH_MS));
    await settle();
    expect(seen).toMatchObject({ isRecording: true, isPaused: true, isActive: false });

    await act(async () => bridge.send('recording-stopped'));
    const atStop = refreshes();
    await act(async () => vi.advanceTimersByTime(5 * RECORDING_REFRESH_MS));
    expect(refreshes()).toBe(atStop);
    expect(seen).toMatchObject({ isRecording: false, recordingDuration: null, activeDuration: null, status: 'stopping' });
    await act(async () => root.unmount());
  });

  it('keeps its state when the back end cannot be asked', async () => {
    installBridge({ get_recording_state: () => Promise.reject('state not managed') });
    await mount();
    await act(async () => seen.setStatus(RecordingStatus.ERROR));
    expect(seen).toMatchObject({ ...INITIAL_RECORDING_STATE, status: 'error' });
    await act(async () => root.unmount());
  });

  it('refuses to be read outside its provider', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const lone = createRoot(document.createElement('div'));
    expect(() => act(() => lone.render(<Probe />))).toThrow('useRecordingState must be used within a RecordingStateProvider');
    errors.mockRestore();
  });
});

describe('a recording event', () => {
  const at = (status: RecordingState['status']): RecordingState => ({
    ...INITIAL_RECORDING_STATE,
    isRecording: true,
    isActive: true,
    recordingDuration: 5,
    activeDuration: 5,
    status,
  });

  it.each([
    ['recording', 'stopping'],
    ['error', 'stopping'],
    ['stopping', 'stopping'],
    ['processing', 'processing'],
    ['saving', 'saving'],
  ] as const)('"recording-stopped" while %s leaves %s', (before, after) => {
    expect(applyRecordingEvent(at(before), 'recording-stopped')).toEqual({
      ...INITIAL_RECORDING_STATE,
      status: after,
    });
  });

  it('"recording-started" makes the status "recording" from any start', () => {
    expect(applyRecordingEvent(INITIAL_RECORDING_STATE, 'recording-started')).toMatchObject({
      isRecording: true,
      isPaused: false,
      isActive: true,
      status: 'recording',
    });
  });
});

describe('the start sequence', () => {
  it.each([
    ['Failed to start recording: microphone "USB Mic" not found', 'Microphone Not Available'],
    ['No input device', 'Microphone Not Available'],
    // "mic" comes before "output": the first row that matches names the failure.
    ['mic and output both gone', 'Microphone Not Available'],
    ['Failed to open system audio', 'System Audio Not Available'],
    ['speaker monitor is busy', 'System Audio Not Available'],
    ['No output device', 'System Audio Not Available'],
    ['permission denied by the sound server', 'Permission Required'],
    // The words are matched case-sensitively.
    ['Microphone unplugged', 'Recording Failed'],
    ['Permission denied', 'Recording Failed'],
    ['RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.', 'Recording Failed'],
    ['Recording already in progress', 'Recording Failed'],
  ])('names the failure %j "%s"', (error, title) => {
    expect(classifyStartFailure(error).title).toBe(title);
  });

  it('shows a refusal for want of FFmpeg in the back end\'s words, whatever else they name', () => {
    const refusal =
      'FFmpeg is not installed, and Pelko needs it to save the audio of a recording. Install it with "sudo apt install ffmpeg" (Debian\'s ffmpeg package), then start Pelko again.';
    expect(classifyStartFailure(refusal)).toEqual({ title: FFMPEG_NEEDED_TITLE, message: refusal });
    expect(classifyStartFailure(`Failed to start recording: ${refusal}`)).toEqual({ title: FFMPEG_NEEDED_TITLE, message: refusal });
    expect(classifyStartFailure('The FFmpeg at /opt/mic/ffmpeg does not work').title).toBe(FFMPEG_NEEDED_TITLE);
  });

  it('says how to recover in lines', () => {
    expect(classifyStartFailure('Microphone busy')).toEqual(RECORDING_FAILED);
    expect(classifyStartFailure('no mic').message.split('\n')).toEqual([
      'Unable to access your microphone. Please check that:',
      '• Your microphone is connected',
      '• The app has microphone permissions',
      '• No other app is using the microphone',
    ]);
  });

  it('names the meeting after the local time, two digits each', () => {
    expect(meetingNameFor(new Date(2026, 2, 14, 9, 5, 0))).toBe('Meeting 14_03_26_09_05_00');
    expect(meetingNameFor(new Date(2031, 11, 1, 23, 59, 7))).toBe('Meeting 01_12_31_23_59_07');
  });

  it('stops into the data folder with the UTC time and no ":" or "."', () => {
    const when = new Date(Date.UTC(2026, 2, 14, 9, 5, 0, 123));
    expect(stopSavePath('/home/u/.local/share/pelko/', when)).toBe(
      '/home/u/.local/share/pelko/recording-2026-03-14T09-05-00-123Z.wav',
    );
  });

  it.each([
    ['Meeting 2026-03-14_09-05-00', new Date(2026, 2, 14, 9, 5, 0)],
    ['Standup 2026-12-01_17-30-59 notes', new Date(2026, 11, 1, 17, 30, 59)],
    ['Meeting 14_03_26_09_05_00', null],
    ['Meeting 2026-13-40_09-05-00', null],
    ['Budget review', null],
  ])('reads the stamp in %j', (title, date) => {
    expect(dateInTitle(title)).toEqual(date);
  });
});

type ModelCheckCase = [string, Record<string, () => unknown>, string, string[]];

describe('the transcription-model check', () => {
  it.each<ModelCheckCase>([
    ['parakeet', { parakeet_has_available_models: () => true }, 'ready', ['parakeet_init', 'parakeet_has_available_models']],
    ['localWhisper', { whisper_has_available_models: () => true }, 'ready', ['whisper_init', 'whisper_has_available_models']],
    // Whisper configured: a Parakeet model does not make it ready.
    [
      'localWhisper',
      { parakeet_has_available_models: () => true, whisper_has_available_models: () => false, whisper_get_available_models: () => [{ name: 'base', status: 'Missing' }] },
      'missing',
      ['whisper_init', 'whisper_has_available_models', 'whisper_get_available_models'],
    ],
    [
      'parakeet',
      { parakeet_has_available_models: () => false, parakeet_get_available_models: () => [{ name: 'a', status: 'Missing' }, { name: 'b', status: { Downloading: { progress: 3 } } }] },
      'downloading',
      ['parakeet_init', 'parakeet_has_available_models', 'parakeet_get_available_models'],
    ],
    // A failed question counts as not ready.
    [
      'parakeet',
      { parakeet_init: () => Promise.reject('no engine'), parakeet_get_available_models: () => Promise.reject('no engine') },
      'missing',
      ['parakeet_init', 'parakeet_get_available_models'],
    ],
    ['deepgram', {}, 'missing', []],
  ])('for %s with %o answers %s', async (provider, answers, readiness, asked) => {
    const bridge = installBridge({ parakeet_init: () => null, whisper_init: () => null, ...answers });
    expect(await checkTranscriptionModel(provider)).toBe(readiness);
    expect(bridge.calls).toEqual(asked);
  });
});
