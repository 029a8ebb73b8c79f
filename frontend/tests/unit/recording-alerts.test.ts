import { describe, expect, it } from 'vitest';
import { currentStopStep, formatStopElapsed, STOP_STEPS } from '../../src/components/recording/RecordingAlerts';

const at = (stage: string) => ({ stage, message: '', startedAt: 0, drainSeconds: null });

describe('the stop card', () => {
  it.each([
    ['stopping_audio', 'stopping', 0],
    ['processing_transcripts', 'stopping', 1],
    ['unloading_model', 'stopping', 2],
    ['finalizing', 'stopping', 3],
    // The back end is done: the page's save of the meeting is what is left.
    ['complete', 'stopping', 4],
    ['complete', 'saving', 4],
    ['complete', 'completed', STOP_STEPS.length],
    ['a stage of a later version', 'stopping', 0],
  ] as const)('after %s while %s runs step %i', (stage, status, step) => {
    expect(currentStopStep(at(stage), status)).toBe(step);
  });

  it.each([
    [0, '0 s'],
    [59.9, '59 s'],
    [60, '1 min 00 s'],
    [125, '2 min 05 s'],
    [-3, '0 s'],
  ])('says %f seconds as %s', (seconds, shown) => {
    expect(formatStopElapsed(seconds)).toBe(shown);
  });
});
