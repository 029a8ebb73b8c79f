// The summary side of the meeting page against a fake back end: what the
// body shows, a regeneration that fails, the checks before a start, and the
// summary language's save loop.
import { act, createElement, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router-dom';
import { Tooltip } from 'radix-ui';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModelConfig } from '../../src/services/config';

const toast = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn(), warning: vi.fn() }));
vi.mock('../../src/components/ui/toast', () => ({ toast }));

// The neighbours of the pane are other components' business; stand-ins show what they were given.
vi.mock('../../src/components/review/SummaryReviewPanel', async () => {
  const { createElement: h } = await import('react');
  return {
    SummaryReviewPanel: (p: { meetingId: string }) => h('div', { 'data-testid': 'review-panel' }, `review of ${p.meetingId}`),
  };
});
vi.mock('../../src/components/ask/AskMeetingPanel', () => ({ AskMeetingPanel: () => null }));
vi.mock('../../src/components/settings/ModelSettingsPanel', () => ({ ModelSettingsPanel: () => null }));

const config = vi.hoisted(() => ({ current: {} as Record<string, unknown> }));
vi.mock('../../src/contexts/ConfigContext', () => ({
  useConfig: () => ({ modelConfig: config.current, setModelConfig: () => {} }),
}));

import { SidebarProvider } from '../../src/contexts/SidebarContext';
import { SummaryPane } from '../../src/components/summary/SummaryPane';
import { SummaryToolbar } from '../../src/components/summary/SummaryToolbar';
import { useMeetingSummaryLanguage, type MeetingSummaryLanguage } from '../../src/hooks/useMeetingSummaryLanguage';
import type { StoredSummary } from '../../src/logic/summaryFormat';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Reply = unknown | ((args: Record<string, unknown>) => unknown);
let replies: Record<string, Reply> = {};
let calls: { cmd: string; args: Record<string, unknown> }[] = [];

const SEGMENT = { id: 's1', text: 'We agreed to ship on Friday.', timestamp: '10:00', audio_start_time: 3 };
const DEFAULT_REPLIES: Record<string, Reply> = {
  api_get_meetings: [],
  api_list_templates: [],
  api_get_summary_draft: { draft: null, action_items: [], status: 'draft' },
  api_get_meeting_summary_language: { language: null, storage: 'metadata' },
  api_get_meeting_detected_summary_language: { language: 'en', storage: 'metadata' },
  api_get_meeting_transcripts: { transcripts: [SEGMENT], total_count: 1, has_more: false },
  api_process_transcript: { message: 'Summary generation started', process_id: 'm1' },
  api_get_summary: { status: 'PENDING', data: null },
};

function installBridge() {
  window.__PELKO__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const reply = cmd in replies ? replies[cmd] : DEFAULT_REPLIES[cmd];
      return typeof reply === 'function' ? (reply as (a: Record<string, unknown>) => unknown)(args) : (reply ?? null);
    },
    listen: async () => () => {},
    emit: async () => {},
    mediaUrl: () => null,
  };
}

const called = (cmd: string) => calls.filter((c) => c.cmd === cmd);

let root: Root | null = null;
let host: HTMLDivElement;

async function render(node: ReactNode) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<Tooltip.Provider>{node}</Tooltip.Provider>));
}

const MEETING = { id: 'm1', title: 'Weekly sync', created_at: '2026-12-01T10:00:00Z' };

async function renderPane(stored: StoredSummary | null, status: string | null = stored ? 'completed' : 'idle') {
  await render(
    <MemoryRouter initialEntries={['/meeting-details?id=m1']}>
      <SidebarProvider>
        <SummaryPane
          meeting={MEETING}
          hasSegments
          stored={{ summary: stored, status }}
          summaryContext="Sprint planning"
          autoSummaryRequested={false}
          onAutoSummaryHandled={() => {}}
          onJumpToSource={() => {}}
          onTitleChange={() => {}}
        />
      </SidebarProvider>
    </MemoryRouter>,
  );
}

const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name);
const text = () => document.body.textContent ?? '';

async function click(element: Element | undefined) {
  expect(element).toBeTruthy();
  await act(async () => (element as HTMLElement).click());
}

beforeEach(() => {
  vi.clearAllMocks();
  replies = {};
  calls = [];
  config.current = { provider: 'openai', model: 'gpt-4o', whisperModel: 'large-v3', ollamaEndpoint: null };
  installBridge();
});

afterEach(async () => {
  if (root) await act(async () => root!.unmount());
  root = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
  delete window.__PELKO__;
});

describe('the summary pane body', () => {
  it('shows the review panel for a draft that holds only action items, over a stored summary', async () => {
    replies.api_get_summary_draft = {
      draft: null,
      status: 'draft',
      action_items: [
        { id: 'a1', text: 'Ship', status: 'draft', source_chunk_id: 's1', assignee: null, due: null },
        { id: 'a2', text: 'Test', status: 'draft', source_chunk_id: 's1', assignee: null, due: null },
      ],
    };
    await renderPane({ markdown: '# Old notes' });
    expect(document.querySelector('[data-testid="review-panel"]')?.textContent).toBe('review of m1');
    expect(document.querySelector('[role="note"]')).toBeNull();
  });

  it('shows a stored Markdown summary read-only under the legacy notice', async () => {
    await renderPane({ markdown: '# Decisions\n\n- Ship on Friday' });
    expect(document.querySelector('[role="note"]')?.getAttribute('aria-label')).toBe('Legacy AI-generated summary is unverified');
    expect(document.querySelector('h3')?.textContent).toBe('Decisions');
    expect(document.querySelector('li')?.textContent).toBe('Ship on Friday');
    expect(text()).not.toContain('Summary completed');
  });

  it('shows legacy sections in their stored order with bullets', async () => {
    await renderPane({
      sections: [
        { key: 'Decisions', title: 'Decisions', blocks: [{ id: 'b1', type: 'bullet', content: 'x', color: 'default' }] },
        { key: 'Agenda', title: 'Agenda', blocks: [{ id: 'b2', type: 'text', content: 'Plan', color: 'default' }] },
      ],
    });
    const list = document.querySelector('[aria-label="Read-only legacy summary"]');
    expect([...(list?.querySelectorAll('h3') ?? [])].map((h) => h.textContent)).toEqual(['Decisions', 'Agenda']);
    expect(list?.querySelector('p')?.textContent).toBe('• x');
  });

  it.each([
    ['no provider', { provider: 'ollama', model: '' }, true],
    ['a chosen model', { provider: 'openai', model: 'gpt-4o' }, false],
  ])('the empty state with %s', async (_name, chosen, disabled) => {
    config.current = { ...config.current, ...chosen };
    await renderPane(null);
    expect(text()).toContain('No summary yet');
    const generate = [...document.querySelectorAll('button')].filter((b) => b.textContent?.trim() === 'Generate Summary').at(-1);
    expect(generate?.disabled).toBe(disabled);
    expect(text().includes('Please select a model in Settings first')).toBe(disabled);
  });

  it('shows the spinner while a generation started from the empty state runs', async () => {
    await renderPane(null);
    const generate = [...document.querySelectorAll('button')].filter((b) => b.textContent?.trim() === 'Generate Summary').at(-1);
    await click(generate);
    expect(text()).toContain('Generating AI Summary...');
    const [start] = called('api_process_transcript');
    expect(start.args).toMatchObject({
      text: '[00:03] We agreed to ship on Friday.',
      model: 'openai',
      modelName: 'gpt-4o',
      meetingId: 'm1',
      chunkSize: 40000,
      overlap: 1000,
      customPrompt: 'Sprint planning',
      templateId: 'standard_meeting',
      summaryLanguage: 'en',
      structured: true,
    });
    expect(toast.info).toHaveBeenCalledWith('Generating summary...', expect.objectContaining({ description: 'Using openai/gpt-4o' }));
  });

  it('the empty-state button on Ollama without models gives the start check toast and opens nothing', async () => {
    config.current = { ...config.current, provider: 'ollama', model: 'llama3.2:latest' };
    replies.get_ollama_models = [];
    await renderPane(null);
    const generate = [...document.querySelectorAll('button')].filter((b) => b.textContent?.trim() === 'Generate Summary').at(-1);
    await click(generate);
    expect(toast.error).toHaveBeenCalledWith('No Ollama models found. Please download gemma3:1b from Model Settings.', { duration: 5000 });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(called('api_process_transcript')).toHaveLength(0);
  });

  it('a regeneration that fails restores the previous summary and says so', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    replies.api_get_summary = { status: 'failed', error: 'Connection refused', data: { markdown: '# Old notes' } };
    await renderPane({ markdown: '# Old notes' });
    await click(button('Regenerate with sources'));
    expect(called('api_process_transcript')[0].args).toMatchObject({ customPrompt: '', structured: true });
    expect(text()).toContain('Generating AI Summary...');

    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(toast.error).toHaveBeenCalledWith('Failed to regenerate summary', {
      description: 'Connection refused. Your previous summary has been restored.',
    });
    expect(document.querySelector('h3')?.textContent).toBe('Old notes');
    expect(text()).toContain('Summary completed');
    await act(() => vi.advanceTimersByTimeAsync(15000));
    expect(called('api_get_summary')).toHaveLength(2); // the poll and the read of the restored result
  });

  it('resumes following a generation that was already running when the meeting opened', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    replies.api_get_summary = { status: 'completed', meetingName: 'Renamed', data: { markdown: '# Fresh' } };
    await renderPane(null, 'PENDING');
    expect(text()).toContain('Generating AI Summary...');
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(document.querySelector('h3')?.textContent).toBe('Fresh');
    expect(toast.success).toHaveBeenCalledWith('Summary generated successfully!', expect.anything());
    expect(called('api_get_summary_draft').length).toBeGreaterThanOrEqual(2); // re-read after the structured run
  });
});

describe('the toolbar check before a start', () => {
  const builtin = (status: unknown, ready = false) => ({
    builtin_ai_is_model_ready: ready,
    builtin_ai_get_model_info: status === null ? null : { name: 'gemma3:1b', status },
  });

  it.each([
    ['a built-in model still downloading', { provider: 'builtin-ai', model: 'gemma3:1b' }, builtin({ type: 'downloading', progress: 40 }),
      ['info', 'Model download in progress', 'gemma3:1b is downloading (40%). Please wait until download completes.'], false, false],
    ['a built-in model not downloaded', { provider: 'builtin-ai', model: 'gemma3:1b' }, builtin({ type: 'not_downloaded' }),
      ['error', 'Model not downloaded', 'gemma3:1b needs to be downloaded before use. Opening model settings...'], true, false],
    ['a built-in model unknown to the catalogue', { provider: 'builtin-ai', model: 'gemma3:1b' }, builtin(null),
      ['error', 'Model not found', 'Could not find information for model: gemma3:1b'], true, false],
    ['a ready built-in model', { provider: 'builtin-ai', model: 'gemma3:1b' }, builtin(null, true), null, false, true],
    ['Ollama without models', { provider: 'ollama', model: 'x' }, { get_ollama_models: [] },
      ['error', 'No Ollama models found. Please download gemma2:2b from Model Settings.', undefined], true, false],
    ['Ollama not running', { provider: 'ollama', model: 'x' }, { get_ollama_models: () => Promise.reject('Connection refused') },
      ['error', 'Ollama is not installed', 'Please download and install Ollama to use local models.'], true, false],
    ['a hosted provider', { provider: 'openai', model: 'gpt-4o' }, {}, null, false, true],
  ])('%s', async (_name, chosen, given, expectedToast, dialog, starts) => {
    Object.assign(replies, given);
    const onGenerate = vi.fn();
    await render(
      <SummaryToolbar
        modelConfig={{ whisperModel: 'large-v3', ollamaEndpoint: null, ...chosen } as ModelConfig}
        setModelConfig={() => {}}
        onSaveModelConfig={async () => {}}
        onGenerateSummary={onGenerate}
        onStopGeneration={() => {}}
        customPrompt="ctx"
        summaryStatus="idle"
        availableTemplates={[]}
        selectedTemplate="standard_meeting"
        onTemplateSelect={() => {}}
        hasTranscripts
        hasSummary={false}
      />,
    );
    await click(button('Generate Summary'));
    if (expectedToast) {
      const [kind, title, description] = expectedToast as [keyof typeof toast, string, string | undefined];
      expect(toast[kind]).toHaveBeenCalledWith(title, expect.objectContaining(description ? { description } : {}));
    }
    expect(Boolean(document.querySelector('[role="dialog"]'))).toBe(dialog);
    expect(onGenerate.mock.calls).toEqual(starts ? [['ctx']] : []);
  });
});

describe('the summary language save loop', () => {
  let hook: MeetingSummaryLanguage;
  function Probe() {
    hook = useMeetingSummaryLanguage('m1');
    return null;
  }

  it.each([
    ['both saves succeed', [true, true], 'fr', false],
    ['only the first save fails: nothing rolls back', [false, true], 'fr', false],
    ['the latest save fails: back to what was shown before it', [true, false], 'de', true],
  ])('%s', async (_name, outcomes, shown, failureToast) => {
    const pending: { language: unknown; settle: () => void }[] = [];
    replies.api_get_meeting_summary_language = { language: 'en', storage: 'metadata' };
    replies.api_save_meeting_summary_language = (args: Record<string, unknown>) =>
      new Promise((resolve, reject) => {
        const ok = outcomes[pending.length];
        pending.push({
          language: args.summaryLanguage,
          settle: () => (ok ? resolve({ language: args.summaryLanguage, storage: 'metadata' }) : reject('disk full')),
        });
      });
    await render(createElement(Probe));
    expect(hook.language).toBe('en');

    await act(async () => {
      hook.choose('de');
      hook.choose('fr');
    });
    expect(hook.language).toBe('fr');
    expect(pending.map((p) => p.language)).toEqual(['de']); // one save at a time
    await act(async () => pending[0].settle());
    expect(pending.map((p) => p.language)).toEqual(['de', 'fr']);
    await act(async () => pending[1].settle());

    expect(hook.language).toBe(shown);
    expect(toast.error.mock.calls).toEqual(failureToast ? [['Failed to save summary language']] : []);
  });
});
