// Speakers of a saved meeting: how turns map onto segments, talk time, the
// colours, the state the hook keeps, and what the panel says in each state.
import { act } from 'react';
import { Tooltip } from 'radix-ui';
import { describe, expect, it } from 'vitest';
import type { SpeakerTurn } from '../../src/services/diarization';
import {
  countVoices,
  formatSpeakingTime,
  hasCrosstalk,
  speakerColor,
  speakersForSegment,
  speakerTalkTime,
  turnLookup,
} from '../../src/logic/speakerMath';
import { SpeakerChips } from '../../src/components/speakers/SpeakerChips';
import { SpeakersArea } from '../../src/components/speakers/SpeakersPanel';
import { useSpeakerDiarization, type SpeakerDiarization } from '../../src/hooks/useSpeakerDiarization';
import { mountEachTest } from './mount';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const turn = (speaker_label: string, start_ms: number, end_ms: number): SpeakerTurn => ({
  speaker_label,
  start_ms,
  end_ms,
  confidence: null,
});

describe('the voices of a segment', () => {
  it.each([
    ['1 s segment, 150 ms overlap', { start: 0, end: 1 }, [turn('A', 850, 3000)], ['A']],
    ['1 s segment, 149 ms overlap', { start: 0, end: 1 }, [turn('A', 851, 3000)], []],
    ['4 s segment, 250 ms overlap', { start: 10, end: 14 }, [turn('A', 13_750, 20_000)], ['A']],
    ['4 s segment, 249 ms overlap', { start: 10, end: 14 }, [turn('A', 13_751, 20_000)], []],
    ['2 s segment touched for 100 ms', { start: 0, end: 2 }, [turn('A', 1900, 5000)], []],
    ['turn only touching the end', { start: 0, end: 2 }, [turn('A', 2000, 5000)], []],
    ['labels by their earliest start', { start: 0, end: 4 }, [turn('B', 0, 1000), turn('A', 500, 4000), turn('B', 3000, 4000)], ['B', 'A']],
    ['later turn of a voice keeps its earliest start', { start: 0, end: 4 }, [turn('A', 1000, 2000), turn('B', 1500, 4000), turn('A', 200, 900)], ['A', 'B']],
    ['no end time', { start: 0 }, [turn('A', 0, 5000)], []],
    ['no start time', { end: 3 }, [turn('A', 0, 5000)], []],
    ['end before start', { start: 3, end: 2 }, [turn('A', 0, 5000)], []],
    ['empty segment', { start: 2, end: 2 }, [turn('A', 0, 5000)], []],
    ['not finite', { start: Number.NaN, end: 2 }, [turn('A', 0, 5000)], []],
  ])('%s', (_, segment, turns, labels) => {
    expect(speakersForSegment(segment, turns)).toEqual(labels);
  });
});

describe('two voices at the same time', () => {
  it.each([
    ['99 ms overlap', [turn('A', 0, 1099), turn('B', 1000, 3000)], false],
    ['100 ms overlap', [turn('A', 0, 1100), turn('B', 1000, 3000)], true],
    ['one voice overlapping itself', [turn('A', 0, 2000), turn('A', 500, 3000)], false],
    ['overlap outside the segment only', [turn('A', 0, 5000), turn('B', 3950, 5000)], false],
  ])('%s', (_, turns, expected) => {
    expect(hasCrosstalk({ start: 0, end: 4 }, turns)).toBe(expected);
  });

  it('is never claimed for a segment without an end', () => {
    expect(hasCrosstalk({ start: 0 }, [turn('A', 0, 2000), turn('B', 0, 2000)])).toBe(false);
  });
});

describe('speaking time', () => {
  it.each([
    ['overlapping turns of one voice count once', [turn('A', 0, 1000), turn('A', 500, 1500)], [['A', 1500, 1]]],
    ['touching turns add up', [turn('A', 0, 1000), turn('A', 1000, 2000)], [['A', 2000, 1]]],
    ['a span inside another adds nothing', [turn('A', 0, 3000), turn('A', 1000, 2000), turn('A', 4000, 5000)], [['A', 4000, 1]]],
    ['order of first speech, shares of speech', [turn('B', 0, 1000), turn('A', 500, 3500)], [['B', 1000, 0.25], ['A', 3000, 0.75]]],
    ['ties by label', [turn('Speaker 2', 0, 1000), turn('Speaker 1', 0, 1000)], [['Speaker 1', 1000, 0.5], ['Speaker 2', 1000, 0.5]]],
    ['empty turns are ignored', [turn('A', 1000, 1000), turn('B', 2000, 1500)], []],
  ])('%s', (_, turns, rows) => {
    expect(speakerTalkTime(turns).map((r) => [r.label, r.ms, r.shareOfSpeech])).toEqual(rows);
  });

  it('counts every distinct voice', () => {
    expect(countVoices([turn('A', 0, 1), turn('B', 5, 5), turn('A', 9, 12)])).toBe(2);
  });

  it.each([
    [0, '0:00'],
    [-5, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [3_725_900, '1:02:05'],
  ])('%i ms reads %s', (ms, text) => {
    expect(formatSpeakingTime(ms)).toBe(text);
  });
});

describe('looking up the turns of a segment', () => {
  it('finds what a walk over all turns finds', () => {
    const turns = [
      turn('A', 0, 60_000), // one long turn reaching far ahead
      ...Array.from({ length: 200 }, (_, i) => turn(i % 3 ? 'B' : 'C', i * 400, i * 400 + 700)),
    ].sort((a, b) => a.start_ms - b.start_ms || a.end_ms - b.end_ms);
    const lookup = turnLookup(turns);
    for (let s = 0; s < 90; s += 0.7) {
      const segment = { start: s, end: s + 1.3 };
      expect(speakersForSegment(segment, lookup(segment))).toEqual(speakersForSegment(segment, turns));
      expect(hasCrosstalk(segment, lookup(segment))).toBe(hasCrosstalk(segment, turns));
    }
  });
});

// WCAG relative luminance and contrast of #rrggbb colours.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  const lin = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

describe('speaker colours', () => {
  const order = ['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7'];
  // Surfaces the labels sit on: page, card, muted/secondary and a highlighted row.
  const surfaces = {
    light: ['#ffffff', '#f4f4f5', '#fef9c3'],
    dark: ['#0a101d', '#111827', '#20283c', '#352a1a'],
  };

  it.each(order)('%s is readable in both themes', (label) => {
    for (const [theme, backgrounds] of Object.entries(surfaces)) {
      const { text } = speakerColor(label, order, theme === 'dark');
      for (const background of backgrounds) expect(contrast(text, background)).toBeGreaterThanOrEqual(4.5);
    }
  });

  it('gives six voices six hues and a seventh, or an unknown one, the grey of secondary text', () => {
    const hues = new Set(order.slice(0, 6).map((l) => speakerColor(l, order).dot));
    expect(hues.size).toBe(6);
    expect(speakerColor('S7', order)).toEqual({ dot: '#6c6c75', bar: '#6c6c7599', text: '#6c6c75' });
    expect(speakerColor('Nobody', order, true)).toEqual({ dot: '#94a3b8', bar: '#94a3b899', text: '#94a3b8' });
    expect(speakerColor('S1', order).bar).toBe(`${speakerColor('S1', order).dot}b3`);
  });
});

// --- Components --------------------------------------------------------------------

const view = mountEachTest();

type Reply = unknown | Error | ((args: Record<string, unknown>) => unknown);
function installBridge(replies: Record<string, Reply>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  window.__PELKO__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const reply = replies[cmd];
      if (reply instanceof Error) throw reply.message;
      return typeof reply === 'function' ? (reply as (a: Record<string, unknown>) => unknown)(args) : reply;
    },
    listen: async () => () => {},
    emit: async () => {},
    mediaUrl: () => null,
  };
  return calls;
}

const settle = () => act(async () => {});
const buttonNamed = (name: string) =>
  [...view.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;

let latest: SpeakerDiarization;
function Harness({ meetingId }: { meetingId: string | null }) {
  latest = useSpeakerDiarization(meetingId);
  return <SpeakersArea diarization={latest} />;
}
const show = (meetingId: string | null) => act(async () => view.root.render(<Harness meetingId={meetingId} />));

describe('the speakers panel', () => {
  it.each([
    ['noAudio', 'This meeting kept no audio, so speakers cannot be separated.', null],
    ['modelsMissing', 'Separating speakers needs two small models', 'Download models (35 MB)'],
    ['ready', 'Speakers have not been separated for this meeting yet.', 'Identify speakers'],
  ])('tells a meeting in state %s what it can do', async (status, text, action) => {
    installBridge({ api_diarization_availability: { status } });
    await show('m1');
    expect(view.host.querySelector('h2')?.textContent).toBe('Speakers');
    expect(view.host.textContent).toContain(text);
    expect(view.host.querySelectorAll('button')).toHaveLength(action ? 1 : 0);
    if (action) expect(buttonNamed(action)).toBeDefined();
  });

  it('says when a finished separation found no voices, with the date it ran', async () => {
    installBridge({
      api_diarization_availability: { status: 'done', diarized_at: '2026-03-14T09:26:53Z' },
      api_get_speaker_turns: [],
    });
    await show('m1');
    expect(view.host.textContent).toContain('Analysed on 2026-03-14 and no distinct speakers were separated.');
  });

  it('lists speaking time in order of first speech, a seventh voice in grey', async () => {
    const turns = Array.from({ length: 7 }, (_, i) => turn(`Speaker ${i + 1}`, i * 10_000, i * 10_000 + (i === 0 ? 4_000 : 1_000)));
    installBridge({
      api_diarization_availability: { status: 'done', diarized_at: '2026-03-14 09:26:53' },
      api_get_speaker_turns: turns,
    });
    await show('m1');
    const items = [...view.host.querySelectorAll('li')];
    expect(items.map((li) => li.textContent)).toEqual([
      'Speaker 10:0440%',
      ...Array.from({ length: 6 }, (_, i) => `Speaker ${i + 2}0:0110%`),
    ]);
    expect(items[0].style.getPropertyValue('--speaker-dot')).toBe(speakerColor('Speaker 1', ['Speaker 1']).dot);
    expect(items[6].style.getPropertyValue('--speaker-dot')).toBe('#6c6c75');
    const note = view.host.querySelector('[data-testid="speakers-note"]');
    expect(note?.textContent).toMatch(/^7 voices separated on-device, listed in the order they first spoke\. This is a best-effort estimate:/);
    expect(note?.querySelector('strong')?.textContent).toBe('best-effort estimate');
    expect(note?.querySelector('em')?.textContent).toBe('speech');
  });

  it('downloads the models, then checks again; busy disables the button', async () => {
    let finishDownload!: () => void;
    let status = 'modelsMissing';
    const calls = installBridge({
      api_diarization_availability: () => ({ status }),
      api_diarization_download_models: () =>
        new Promise<null>((resolve) => {
          finishDownload = () => {
            status = 'ready';
            resolve(null);
          };
        }),
    });
    await show('m1');
    await act(async () => buttonNamed('Download models (35 MB)')!.click());
    expect(buttonNamed('Downloading…')?.disabled).toBe(true);
    await act(async () => finishDownload());
    expect(buttonNamed('Identify speakers')?.disabled).toBe(false);
    expect(calls.map((c) => c.cmd)).toEqual([
      'api_diarization_availability',
      'api_diarization_download_models',
      'api_diarization_availability',
    ]);
  });

  it('keeps the panel under a failed run and clears the error on a good retry', async () => {
    const replies: Record<string, Reply> = {
      api_diarization_availability: { status: 'ready' },
      api_diarize_meeting: new Error('Diarization program not found'),
    };
    installBridge(replies);
    await show('m1');
    await act(async () => latest.run());
    expect(view.host.textContent).toContain('Speakers have not been separated');
    expect(view.host.querySelector('[role="status"]')?.textContent).toBe(
      'Speakers could not be checked: Diarization program not found Try again',
    );
    expect(latest.busy).toBe(false);

    replies.api_diarization_availability = { status: 'noAudio' };
    await act(async () => buttonNamed('Try again')!.click());
    await settle();
    expect(view.host.querySelector('[role="status"]')).toBeNull();
    expect(view.host.textContent).toContain('This meeting kept no audio');
  });

  it('shows only the error line after a failed check', async () => {
    installBridge({ api_diarization_availability: new Error('database is locked') });
    await show('m1');
    expect(latest.state).toBeNull();
    expect(view.host.querySelector('section')).toBeNull();
    expect(view.host.textContent).toBe('Speakers could not be checked: database is locked Try again');
  });

  it('drops the reply for a meeting that is no longer shown', async () => {
    const pending: Record<string, (reply: unknown) => void> = {};
    installBridge({
      api_diarization_availability: ({ meetingId }: Record<string, unknown>) =>
        new Promise((resolve) => (pending[meetingId as string] = resolve)),
    });
    await show('old');
    await show('new');
    await act(async () => pending.new({ status: 'ready' }));
    await act(async () => pending.old({ status: 'noAudio' }));
    expect(latest.state).toEqual({ kind: 'ready' });
  });

  it('stays empty without a meeting and calls nothing', async () => {
    const calls = installBridge({});
    await show(null);
    await act(async () => latest.run());
    expect(latest.state).toBeNull();
    expect(calls).toEqual([]);
    expect(view.host.innerHTML).toBe('');
  });
});

describe('speaker chips', () => {
  const chips = (speakers: string[], crosstalk: boolean) =>
    act(async () =>
      view.root.render(
        <Tooltip.Provider>
          <SpeakerChips speakers={speakers} order={['A', 'B']} crosstalk={crosstalk} />
        </Tooltip.Provider>,
      ),
    );

  it.each([
    [[], false, ''],
    [['A'], true, 'A'],
    [['B', 'A'], false, 'BA'],
    [['B', 'A'], true, 'BAat the same time'],
  ])('%j with crosstalk %s read «%s»', async (speakers, crosstalk, text) => {
    await chips(speakers, crosstalk);
    expect(view.host.textContent).toBe(text);
  });
});
