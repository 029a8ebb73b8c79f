// The report parts of the meeting page: its figures, its chapters and the
// recording player.
import { act, createRef, type ReactNode } from 'react';
import { Tooltip } from 'radix-ui';
import { describe, expect, it, vi } from 'vitest';
import type { MeetingTranscriptSegment } from '../../src/services/meetingTranscripts';
import { formatReportDate, formatReportDuration, meetingFigures } from '../../src/logic/reportFigures';
import { MeetingReportHeader } from '../../src/components/meeting/MeetingReportHeader';
import { buildChapters, formatChapterTime, type MeetingChapter } from '../../src/logic/chapters';
import { ChapterBar } from '../../src/components/meeting/ChapterBar';
import { RecordingPlayer, type RecordingPlayerHandle } from '../../src/components/meeting/RecordingPlayer';
import { mountEachTest } from './mount';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let nextId = 0;
function seg(text: string, start?: number | null, end?: number | null, duration?: number | null): MeetingTranscriptSegment {
  nextId += 1;
  return { id: `s${nextId}`, text, timestamp: '', audio_start_time: start, audio_end_time: end, duration };
}

/** Segments of 30 s each, back to back, starting at `at`. */
function run(at: number, texts: string[]): MeetingTranscriptSegment[] {
  return texts.map((t, i) => seg(t, at + i * 30, at + (i + 1) * 30));
}

/** Groups of two 30-second segments, separated by the given pauses. */
function groupsSeparatedBy(pauses: number[]): MeetingTranscriptSegment[] {
  let at = 0;
  const segments = run(at, ['Opening of the meeting today', 'more talk']);
  for (const pause of pauses) {
    at += 60 + pause;
    segments.push(...run(at, [`Topic starting at ${at} seconds`, 'more talk']));
  }
  return segments;
}

describe('the report figures', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [Number.NaN, '—'],
    [0.9, '—'],
    [1, '1s'],
    [59.9, '59s'],
    [60, '1m 0s'],
    [187, '3m 7s'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
  ])('a length of %s seconds reads %j', (seconds, text) => {
    expect(formatReportDuration(seconds)).toBe(text);
  });

  it.each([
    ['no segments', [], { durationSeconds: 0, words: 0, wordsPerMinute: 0 }],
    ['the latest end, not the last one', [seg('one two three', 0, 200), seg(' four  five ', 100, 150)], { durationSeconds: 200, words: 5, wordsPerMinute: 2 }],
    ['summed durations without audio times', [seg('a b c d', null, null, 30), seg('e f g', null, null, 30)], { durationSeconds: 60, words: 7, wordsPerMinute: 7 }],
    ['a rate rounded half up', [seg('a b c d e f g', 0, 120)], { durationSeconds: 120, words: 7, wordsPerMinute: 4 }],
    ['blank texts count no words', [seg('   ', 0, 10), seg('', 10, 20)], { durationSeconds: 20, words: 0, wordsPerMinute: 0 }],
    ['no rate without a length', [seg('words without time')], { durationSeconds: 0, words: 3, wordsPerMinute: 0 }],
  ])('%s', (_name, segments, figures) => {
    expect(meetingFigures(segments)).toEqual(figures);
  });

  it.each([['not a date'], [''], [null]])('an unreadable date %j is left out', (value) => {
    expect(formatReportDate(value)).toBeNull();
  });
});

describe('chapter times', () => {
  it.each([
    [0, '0:00'],
    [5.9, '0:05'],
    [65, '1:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [-3, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('%s seconds is %s', (seconds, text) => {
    expect(formatChapterTime(seconds)).toBe(text);
  });
});

describe('chapters of a recording', () => {
  const starts = (chapters: MeetingChapter[]) => chapters.map((c) => [c.start, c.end]);

  it.each([
    ['three timed segments (and one without times)', [...run(0, ['a', 'b']), seg('c', 500, 560), seg('untimed')]],
    ['one long stretch of speech', run(0, ['a', 'b', 'c', 'd', 'e'])],
  ])('none for %s', (_name, segments) => {
    expect(buildChapters(segments)).toEqual([]);
  });

  it('regroups 12 groups at 72 and then 115.2 seconds until at most 8 remain', () => {
    // Pauses of 50 part only at 45 s, the one of 115.1 still at 72 s, the one of 115.3 also at 115.2 s.
    const segments = groupsSeparatedBy([50, 50, 50, 115.1, 115.3, 120, 120, 120, 120, 120, 120]);
    expect(buildChapters(segments.slice().reverse())).toHaveLength(8);
    const chapters = buildChapters(segments);
    const tenths = (n: number) => Math.round(n * 10) / 10;
    expect(chapters.map((c) => tenths(c.start))).toEqual([0, 680.4, 860.4, 1040.4, 1220.4, 1400.4, 1580.4, 1760.4]);
    expect(tenths(chapters[0].end)).toBe(565.1); // the first five groups, up to the pause of 115.3 s
  });

  it('keeps the first 8 when even the widest pause leaves more', () => {
    const chapters = buildChapters(groupsSeparatedBy(Array(9).fill(500)));
    expect(chapters).toHaveLength(8);
    expect(chapters[7].start).toBe(7 * 560);
  });

  it.each([
    ['a short chapter joins the one before it', [...run(0, ['a', 'b']), seg('short', 200, 220), seg('also short', 400, 420), ...run(600, ['c', 'd'])], [[0, 420], [600, 660]]],
    ['the first chapter stays however short', [seg('short', 0, 20), ...run(100, ['a', 'b']), ...run(300, ['c', 'd'])], [[0, 20], [100, 160], [300, 360]]],
    ['nothing when one chapter is left', [...run(0, ['a', 'b']), seg('short', 200, 220), seg('short', 222, 230)], []],
  ])('%s', (_name, segments, expected) => {
    expect(starts(buildChapters(segments))).toEqual(expected);
  });

  it('names a chapter after its first segment with more than a few words, and jumps there', () => {
    const first = run(0, ['Okay.', 'So let us review the quarterly budget numbers', 'Fine by me, absolutely']);
    const shortOnly = run(300, ['Yes, right.', 'Sure.']);
    const blank = run(600, ['   ', 'Ok.']);
    const chapters = buildChapters([...first, ...shortOnly, ...blank]);
    expect(chapters.map((c) => [c.label, c.targetSegmentId])).toEqual([
      ['So let us review the', first[1].id],
      ['Yes, right.', shortOnly[0].id],
      ['Chapter', blank[0].id],
    ]);
  });
});

describe('report components', () => {
  const view = mountEachTest();
  const render = (node: ReactNode) => act(async () => view.root.render(<Tooltip.Provider>{node}</Tooltip.Provider>));

  it('the header shows the title, the facts line and the figures', async () => {
    const segments = [seg('one two three four', 0, 100), seg('five six', 100, 187)];
    await render(<MeetingReportHeader title="Budget review" createdAt="2026-03-03T10:00:00Z" segments={segments} />);
    expect(view.host.querySelectorAll('h1')).toHaveLength(1);
    expect(view.host.querySelector('h1')!.textContent).toBe('Budget review');
    expect(view.host.textContent).toContain('Meeting report');
    expect(view.host.querySelector('[data-testid="meeting-report-facts"]')!.textContent).toBe(
      `${formatReportDate('2026-03-03T10:00:00Z')} · 3m 7s · 2 segments`,
    );
    const stats = Array.from(view.host.querySelectorAll('dl > div')).map((d) => d.textContent);
    expect(stats).toEqual(['Duration3m 7s', 'Words6~2 wpm', 'Segments2']);

    await render(<MeetingReportHeader title="Empty" createdAt="nonsense" segments={[]} />);
    expect(view.host.querySelector('[data-testid="meeting-report-facts"]')!.textContent).toBe('0 segments');
    expect(Array.from(view.host.querySelectorAll('dl > div')).map((d) => d.textContent)).toEqual(['Duration—', 'Words0', 'Segments0']);

    await render(<MeetingReportHeader title="Short" createdAt="nonsense" segments={[seg('only this', 0, 4)]} />);
    expect(view.host.querySelector('[data-testid="meeting-report-facts"]')!.textContent).toBe('4s · 1 segment');
  });

  const chapter = (start: number, end: number, label: string): MeetingChapter => ({ label, start, end, targetSegmentId: `t${start}` });

  it.each([
    ['no chapters', []],
    ['chapters that all end before two minutes', [chapter(0, 50, 'Intro'), chapter(60, 119.9, 'Wrap-up')]],
  ])('the chapter bar is hidden with %s', async (_name, chapters) => {
    await render(<ChapterBar chapters={chapters} onChoose={() => {}} />);
    expect(view.host.innerHTML).toBe('');
  });

  it('the chapter bar lists the chapters and hands the chosen one over', async () => {
    const chapters = [chapter(0, 100, 'Intro'), chapter(3725, 3800, 'Quarterly budget numbers')];
    const chosen: MeetingChapter[] = [];
    await render(<ChapterBar chapters={chapters} onChoose={(c) => chosen.push(c)} />);
    expect(view.host.textContent).toContain('Chapters');
    const list = view.host.querySelector('[aria-label="Meeting chapters"]')!;
    const buttons = Array.from(list.querySelectorAll('button'));
    expect(buttons.map((b) => b.textContent)).toEqual(['0:00Intro', '1:02:05Quarterly budget numbers']);
    await act(async () => buttons[1].click());
    expect(chosen).toEqual([chapters[1]]);
  });

  describe('the recording player', () => {
    const mediaUrl = vi.fn((path: string) => `http://127.0.0.1:9000/media?path=${encodeURIComponent(path)}`);
    const inShell = () => {
      window.__PELKO__ = { invoke: async () => null, listen: async () => () => {}, emit: async () => {}, mediaUrl };
    };
    const audio = () => view.host.querySelector('audio');
    const playButton = () => view.host.querySelector('button[aria-label="Play recording"]');

    it.each([
      ['without a folder', true, null],
      ['outside the shell', false, '/rec/meeting-1'],
    ])('is not shown %s', async (_name, shell, folder) => {
      if (shell) inShell();
      await render(<RecordingPlayer folderPath={folder} />);
      expect(view.host.innerHTML).toBe('');
    });

    it('plays the folder\'s audio.mp4 and hides after an error, until another meeting is shown', async () => {
      inShell();
      await render(<RecordingPlayer folderPath="/rec/meeting-1/" />);
      expect(mediaUrl).toHaveBeenLastCalledWith('/rec/meeting-1/audio.mp4');
      expect(audio()!.getAttribute('preload')).toBe('metadata');
      expect(playButton()).not.toBeNull();
      expect(view.host.querySelector('input[type="range"][aria-label="Seek"]')).not.toBeNull();

      await act(async () => audio()!.dispatchEvent(new Event('error')));
      expect(view.host.innerHTML).toBe('');
      await render(<RecordingPlayer folderPath="/rec/meeting-1/" />);
      expect(view.host.innerHTML).toBe('');

      await render(<RecordingPlayer folderPath="/rec/meeting-2" />);
      expect(playButton()).not.toBeNull();
    });

    it('seekTo moves to the time and plays, also before the length is known', async () => {
      inShell();
      const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
      const ref = createRef<RecordingPlayerHandle>();
      await render(<RecordingPlayer folderPath="/rec/meeting-1" ref={ref} />);

      await act(async () => ref.current!.seekTo(-4));
      expect(audio()!.currentTime).toBe(0);
      await act(async () => ref.current!.seekTo(75.5));
      expect(audio()!.currentTime).toBe(75.5);
      expect(play).toHaveBeenCalledTimes(2);
      expect(view.host.querySelector('[data-testid="recording-current-time"]')!.textContent).toBe('1:15');

      // An engine that drops a seek made before the metadata gets it again once the metadata is in.
      audio()!.currentTime = 0;
      await act(async () => audio()!.dispatchEvent(new Event('loadedmetadata')));
      expect(audio()!.currentTime).toBe(75.5);
    });

    it('a refused start hides the player', async () => {
      inShell();
      vi.spyOn(HTMLMediaElement.prototype, 'play').mockRejectedValue(new Error('NotAllowedError'));
      const ref = createRef<RecordingPlayerHandle>();
      await render(<RecordingPlayer folderPath="/rec/meeting-1" ref={ref} />);
      await act(async () => ref.current!.seekTo(10));
      expect(view.host.innerHTML).toBe('');
    });
  });
});
