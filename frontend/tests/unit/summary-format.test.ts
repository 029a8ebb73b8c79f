// Stored summaries as the meeting page reads them: the legacy sections, the
// format a summary is shown in, the text a generation is given, and what a
// meeting opens with.
import { afterEach, describe, expect, it } from 'vitest';
import {
  detectSummaryFormat,
  normalizeLegacySections,
  toStoredSummary,
} from '../../src/logic/summaryFormat';
import { buildSummaryInput, isRunningSummaryStatus, readStoredSummary } from '../../src/services/summary';

afterEach(() => {
  delete window.__PELKO__;
});

const block = (content: unknown, type = 'text', extra: Record<string, unknown> = {}) => ({ id: 'b', type, content, color: 'red', ...extra });

describe('normalizeLegacySections', () => {
  it.each([
    [
      '_section_order decides the order; MeetingName and missing keys are skipped',
      {
        MeetingName: 'Weekly',
        _section_order: ['Decisions', 'Missing', 'Agenda'],
        Agenda: { title: 'Agenda', blocks: [block('a')] },
        Decisions: { title: 'Decisions', blocks: [block('d')] },
      },
      [
        ['Decisions', 'Decisions', ['text:d']],
        ['Agenda', 'Agenda', ['text:a']],
      ],
    ],
    [
      'without an order the object order; an empty title falls back to the key',
      { Notes: { title: '', blocks: [block('  x  ', 'bullet')] }, Other: { title: 'Other', blocks: [] } },
      [
        ['Notes', 'Notes', ['bullet:x']],
        ['Other', 'Other', []],
      ],
    ],
    [
      'blocks that are not a list give a section without blocks; non-sections are skipped',
      { A: { title: 'A', blocks: 'oops' }, B: 'text', C: { title: 'C' }, D: { title: 'D', blocks: [{ type: 'text' }] } },
      [
        ['A', 'A', []],
        ['D', 'D', ['text:']],
      ],
    ],
    ['not an object', 'summary', []],
  ])('%s', (_name, stored, expected) => {
    const sections = normalizeLegacySections(stored);
    expect(sections.map((s) => [s.key, s.title, s.blocks.map((b) => `${b.type}:${b.content}`)])).toEqual(expected);
    for (const s of sections) for (const b of s.blocks) expect(b.color).toBe('default');
  });
});

describe('the format of a summary', () => {
  const blocks = { summary_json: [{ type: 'paragraph', content: 'x' }], markdown: '# x' };
  it.each([
    ['structured wins over everything', blocks, true, 'structured'],
    ['a summary_json list is a block document', blocks, false, 'blocks'],
    ['markdown text', { markdown: '# Notes' }, false, 'markdown'],
    ['a summary_json that is not a list falls to markdown', { summary_json: {}, markdown: '' }, false, 'markdown'],
    ['legacy sections', { sections: [] }, false, 'legacy'],
    ['no summary', null, false, 'legacy'],
  ])('%s', (_name, summary, structured, format) => {
    expect(detectSummaryFormat(summary, structured)).toBe(format);
  });

  it.each([
    ['JSON text is parsed', '{"markdown":"# A"}', { markdown: '# A' }],
    ['unparsable text is an empty legacy summary', 'not json', { sections: [] }],
    ['a block document is kept', { summary_json: [], markdown: 'm' }, { summary_json: [], markdown: 'm' }],
    ['null is no summary', null, null],
  ])('%s', (_name, data, held) => {
    expect(toStoredSummary(data)).toEqual(held);
  });
});

describe('buildSummaryInput', () => {
  it('labels each line with its start, or the display time when there is none', () => {
    const input = buildSummaryInput([
      { id: '1', text: 'Hello', timestamp: '10:00', audio_start_time: 5.9 },
      { id: '2', text: 'Later', timestamp: '10:01', audio_start_time: 3725 },
      { id: '3', text: 'Untimed', timestamp: '10:02:03' },
    ]);
    expect(input.text).toBe('[00:05] Hello\n[62:05] Later\n10:02:03 Untimed');
    expect(input.texts).toEqual(['Hello', 'Later', 'Untimed']);
  });
});

describe('readStoredSummary', () => {
  const withReply = (reply: unknown) => {
    window.__PELKO__ = {
      invoke: async (cmd: string) => {
        if (cmd !== 'api_get_summary') throw `unexpected ${cmd}`;
        if (reply instanceof Error) throw reply.message;
        return reply;
      },
      listen: async () => () => {},
      emit: async () => {},
      mediaUrl: () => null,
    };
  };

  it.each([
    ['idle', { status: 'idle', data: null }, { summary: null, status: 'idle' }],
    ['failed before any result', { status: 'failed', data: null, error: 'x' }, { summary: null, status: 'failed' }],
    ['cancelled with the previous result', { status: 'cancelled', data: { markdown: 'm' } }, { summary: { markdown: 'm' }, status: 'cancelled' }],
    ['running with the previous result', { status: 'PENDING', data: { markdown: 'm' } }, { summary: { markdown: 'm' }, status: 'PENDING' }],
    ['a first run still going', { status: 'PENDING', data: null }, { summary: null, status: 'PENDING' }],
    [
      'legacy data as text',
      { status: 'completed', data: JSON.stringify({ MeetingName: 'M', S: { title: 'S', blocks: [] } }) },
      { summary: { sections: [{ key: 'S', title: 'S', blocks: [] }] }, status: 'completed' },
    ],
    ['a failing read', new Error('Failed to retrieve summary: x'), { summary: null, status: null }],
  ])('%s', async (_name, reply, expected) => {
    withReply(reply);
    expect(await readStoredSummary('m1')).toEqual(expected);
  });

  it.each([
    ['PENDING', true],
    ['processing', true],
    ['idle', false],
    ['completed', false],
    ['failed', false],
    ['cancelled', false],
    [null, false],
  ])('status %s is running: %s', (status, running) => {
    expect(isRunningSummaryStatus(status)).toBe(running);
  });
});
