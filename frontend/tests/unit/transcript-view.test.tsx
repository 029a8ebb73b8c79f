import { act } from 'react';
import { Tooltip } from 'radix-ui';
import { describe, expect, it } from 'vitest';
import { RecordingStateProvider } from '../../src/contexts/RecordingStateContext';
import { TranscriptView, type ViewSegment } from '../../src/components/transcript/TranscriptView';
import {
  cleanFillerWords,
  confidenceLevel,
  formatSegmentTime,
  revealStep,
} from '../../src/logic/transcriptText';
import { speakerColor } from '../../src/logic/speakerMath';
import { mountEachTest } from './mount';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('a transcript row', () => {
  it.each([
    ['Um, so, uh, we agreed', 'so, we agreed'],
    ['Um uh', 'Um uh'],
    ['   ', '[Silence]'],
    ['', '[Silence]'],
    ['John hummed: oh well', 'John hummed: well'],
    ['HMM, ERM er fine', 'ERM fine'],
  ])('shows «%s» as «%s»', (text, shown) => {
    expect(cleanFillerWords(text)).toBe(shown);
  });

  it.each([
    [3725.9, '[62:05]'],
    [0, '[00:00]'],
    [59.99, '[00:59]'],
    [undefined, '[--:--]'],
    [Number.NaN, '[--:--]'],
  ])('shows the time %s as %s', (seconds, shown) => {
    expect(formatSegmentTime(seconds)).toBe(shown);
  });

  it.each([
    [0.8, 'green', 'High confidence'],
    [0.79, 'yellow', 'Good confidence'],
    [0.7, 'yellow', 'Good confidence'],
    [0.4, 'orange', 'Medium confidence'],
    [0.39, 'red', 'Low confidence'],
  ])('shows confidence %s as %s', (confidence, colour, label) => {
    expect(confidenceLevel(confidence)).toEqual({ colour, label });
  });

  it('reveals a 111-character segment 2 characters a step', () => {
    expect(revealStep(111)).toBe(2);
    expect(revealStep(1000)).toBe(19);
  });
});

describe('the list', () => {
  const view = mountEachTest();

  const segments = (n: number): ViewSegment[] =>
    Array.from({ length: n }, (_, i) => ({ id: `s${i}`, timestamp: i * 3, text: `Line ${i}`, confidence: 0.9 }));

  async function show(list: ViewSegment[], props: Record<string, unknown> = {}) {
    await act(async () =>
      view.root.render(
        <RecordingStateProvider>
          <Tooltip.Provider>
            <TranscriptView segments={list} {...props} />
          </Tooltip.Provider>
        </RecordingStateProvider>,
      ),
    );
  }
  const rows = () => view.host.querySelectorAll('[data-testid="transcript-segment"]');

  it('renders 9 segments whole and only the rows in view from 10 on', async () => {
    await show(segments(9));
    expect(rows()).toHaveLength(9);
    expect(view.host.querySelector('[data-index]')).toBeNull();
    await show(segments(20_000));
    // A virtualised list is as tall as all its rows (estimated at 60 px) but
    // renders only what fits in view plus the overscan (here, with no layout, none).
    const tall = [...view.host.querySelectorAll<HTMLElement>('div')].find((d) => d.style.height === `${20_000 * 60}px`);
    expect(tall).toBeDefined();
    expect(rows().length).toBeLessThan(100);
  });

  it.each([
    [{ isRecording: true }, 'Listening for speech...'],
    [{ isRecording: true, isPaused: true }, 'Recording paused'],
    [{}, 'Welcome to Pelko!'],
  ])('tells an empty list with %o by «%s»', async (flags, text) => {
    await show([], flags);
    expect(view.host.textContent).toContain(text);
  });

  it('labels each row with the voices of its span, in one colour per voice', async () => {
    const list: ViewSegment[] = [
      { id: 'a', timestamp: 0, endTime: 2, text: 'Hello' },
      { id: 'b', timestamp: 2, endTime: 4, text: 'Both at once' },
      { id: 'c', timestamp: 4, text: 'No end time' },
    ];
    const speakerTurns = [
      { speaker_label: 'Speaker 2', start_ms: 0, end_ms: 3000, confidence: null },
      { speaker_label: 'Speaker 1', start_ms: 2500, end_ms: 6000, confidence: 0.9 },
    ];
    await show(list, { speakerTurns });
    const chips = [...rows()].map((r) => r.querySelector('[data-testid="segment-speakers"]')?.textContent ?? null);
    expect(chips).toEqual(['Speaker 2', 'Speaker 2Speaker 1at the same time', null]);
    const pill = rows()[1].querySelectorAll<HTMLElement>('[data-testid="segment-speakers"] > span')[1];
    expect(pill.style.getPropertyValue('--speaker-text')).toBe(speakerColor('Speaker 1', ['Speaker 2', 'Speaker 1']).text);
  });

  it('counts what is loaded of a longer saved transcript', async () => {
    await show(segments(3), { hasMore: true, totalCount: 40, loadedCount: 3 });
    expect(view.host.textContent).toContain('Showing 3 of 40 segments');
  });
});
