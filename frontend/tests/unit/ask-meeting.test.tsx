// The ask box: when a question can be asked, what each outcome shows, and
// the link from a kept line to its source segment.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AskMeetingPanel, type AskMeetingPanelProps } from '../../src/components/ask/AskMeetingPanel';
import { leftOutNote } from '../../src/logic/leftOutNote';
import type { AskDroppedLine } from '../../src/services/ask';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dropped = (...reasons: string[]): AskDroppedLine[] =>
  reasons.map((reason, i) => ({ text: `line ${i}`, sourceChunkId: `c${i}`, reason }));

describe('the left-out note', () => {
  it.each([
    [[], null],
    [['blankText'], '1 line was left out because was empty.'],
    [['duplicate', 'duplicate'], '2 lines were left out because repeated an earlier point (and similar).'],
    [
      ['ungroundedCitation', 'blankText', 'duplicate'],
      '3 lines were left out because cited a passage that was not in this meeting (and similar).',
    ],
    [['somethingNew'], '1 line was left out because was filtered out.'],
    [['toString'], '1 line was left out because was filtered out.'],
  ])('%j reads %j', (reasons, note) => {
    expect(leftOutNote(dropped(...reasons))).toBe(note);
  });
});

let root: Root;
let host: HTMLElement;
let asked: Record<string, unknown>[];
let reply: (args: Record<string, unknown>) => Promise<unknown>;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  asked = [];
  window.__PELKO__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd !== 'api_ask_meeting') throw `unexpected ${cmd}`;
      asked.push(args);
      return reply(args);
    },
    listen: async () => () => {},
    emit: async () => {},
    mediaUrl: () => null,
  };
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__PELKO__;
});

const render = (props: Partial<AskMeetingPanelProps> = {}) =>
  act(async () =>
    root.render(<AskMeetingPanel meetingId="m1" modelProvider="ollama" modelName="gemma3:1b" {...props} />),
  );
const field = () => host.querySelector<HTMLInputElement>('input[aria-label="Question about this meeting"]')!;
const askButton = () => [...host.querySelectorAll('button')].find((b) => b.textContent === 'Ask')!;

async function type(text: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(field(), text);
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const pressEnter = () =>
  act(async () => {
    field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });

describe('asking a meeting', () => {
  it('shows the disclosure and cannot ask a blank question', async () => {
    await render();
    const note = host.querySelector('[role="note"]')!;
    expect(note.getAttribute('aria-label')).toBe(
      'You are interacting with an AI assistant; AI-generated content, human review required',
    );
    expect(note.querySelector('strong')?.textContent).toBe(
      'You are asking an AI assistant · answers are AI-generated and need your review.',
    );
    expect(host.querySelector('section')?.getAttribute('aria-label')).toBe('Ask this meeting');
    await type('   ');
    expect(askButton().disabled).toBe(true);
    await pressEnter();
    expect(asked).toEqual([]);
  });

  it('asks without a model only after one is chosen', async () => {
    await render({ modelProvider: null });
    await type('What was decided?');
    expect(host.textContent).toContain('Choose a model in Settings to ask questions about this meeting.');
    expect(askButton().disabled).toBe(true);
  });

  it('shows the kept lines with links to their sources', async () => {
    reply = async () => ({
      status: 'answered',
      claims: [
        { text: 'The launch moves to May.', sourceChunkId: 'seg-7', timestamp: '[03:12]', audioStartTime: 192 },
        { text: 'Dana owns the budget.', sourceChunkId: 'seg-9', timestamp: '[05:40]', audioStartTime: null },
      ],
      dropped: dropped('duplicate'),
      passagesConsidered: 6,
    });
    const onJumpToSource = vi.fn();
    await render({ onJumpToSource });
    await type('  What was decided?  ');
    await pressEnter();
    expect(asked).toEqual([
      { meetingId: 'm1', question: 'What was decided?', modelProvider: 'ollama', modelName: 'gemma3:1b' },
    ]);
    const source = host.querySelector<HTMLButtonElement>('button[aria-label="Open the transcript at [05:40]"]')!;
    expect(source.textContent).toBe('Source · [05:40]');
    await act(async () => source.click());
    expect(onJumpToSource).toHaveBeenCalledWith('seg-9');
    expect(host.textContent).toContain('The launch moves to May.');
    expect(host.textContent).toContain('1 line was left out because repeated an earlier point.');
    expect(field().value).toBe('  What was decided?  ');
  });

  it('shows source links disabled when the host cannot open the transcript', async () => {
    reply = async () => ({
      status: 'answered',
      claims: [{ text: 'A point.', sourceChunkId: 's', timestamp: '[00:10]', audioStartTime: 10 }],
      dropped: [],
      passagesConsidered: 1,
    });
    await render();
    await type('Anything?');
    await act(async () => askButton().click());
    expect(host.querySelector<HTMLButtonElement>('button[aria-label="Open the transcript at [00:10]"]')?.disabled).toBe(true);
  });

  it.each([
    [
      { status: 'refused', dropped: dropped('ungroundedCitation', 'blankText', 'duplicate'), passagesConsidered: 4 },
      'An answer was drafted but none of it could be traced to this meeting, so it was discarded rather than shown.3 lines were left out because cited a passage that was not in this meeting (and similar).',
    ],
    [
      { status: 'refused', dropped: [], passagesConsidered: 4 },
      'An answer was drafted but none of it could be traced to this meeting, so it was discarded rather than shown.',
    ],
    [
      { status: 'noEvidence' },
      "Nothing in this meeting's transcript answers that. Rather than guess from outside the meeting, Pelko leaves it unanswered.",
    ],
  ])('shows the outcome %o', async (answer, text) => {
    reply = async () => answer;
    await render();
    await type('Who is Bob?');
    await act(async () => askButton().click());
    expect(host.querySelector('[aria-live="polite"]')?.textContent).toBe(text);
  });

  it('shows a failure and stays usable', async () => {
    reply = async () => {
      throw 'Model request failed: connection refused';
    };
    await render();
    await type('Who is Bob?');
    await pressEnter();
    expect(host.querySelector('[role="alert"]')?.textContent).toBe(
      "Couldn't answer: Model request failed: connection refused",
    );
    expect(askButton().disabled).toBe(false);
  });

  it('asks once at a time: Enter and the button do nothing while an answer is on its way', async () => {
    let finish!: (value: unknown) => void;
    reply = () => new Promise((resolve) => (finish = resolve));
    await render();
    await type('Who is Bob?');
    await pressEnter();
    expect(askButton().disabled).toBe(true);
    expect(askButton().getAttribute('aria-busy')).toBe('true');
    await pressEnter();
    await act(async () => askButton().click());
    expect(asked).toHaveLength(1);
    await act(async () => finish({ status: 'noEvidence' }));
    expect(askButton().disabled).toBe(false);
  });

  it('drops a reply that arrives after the box was closed', async () => {
    let finish!: (value: unknown) => void;
    reply = () => new Promise((resolve) => (finish = resolve));
    const errors = vi.spyOn(console, 'error');
    await render();
    await type('Who is Bob?');
    await pressEnter();
    await act(async () => root.render(<p>elsewhere</p>));
    await act(async () => finish({ status: 'noEvidence' }));
    expect(host.textContent).toBe('elsewhere');
    expect(errors).not.toHaveBeenCalled();
  });
});
