import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { MemoryRouter } from 'react-router-dom';
import { describe, expect, it } from 'vitest';
import { SHELL_CONTEXTS, ShellProviders } from '../../src/app/layout';
import { useAnalytics } from '../../src/contexts/AnalyticsContext';
import { useConfig } from '../../src/contexts/ConfigContext';
import { useSidebar } from '../../src/contexts/SidebarContext';
import { checkValue, classifyModelFamily, filterProperties } from '../../src/services/analyticsFilter';
import { formatSearchTime, isSearchableQuery } from '../../src/services/meetings';
import { announceModelConfig } from '../../src/services/config';

// Every context of the interface, outermost first; the shell mounts those that
// exist in this order.
const CONTEXT_ORDER = [
  'AnalyticsProvider',
  'RecordingStateProvider',
  'RecordingConsentProvider',
  'TranscriptProvider',
  'ConfigProvider',
  'OllamaDownloadProvider',
  'OnboardingProvider',
  'UpdateCheckProvider',
  'SidebarProvider',
  'TourProvider',
  'TooltipProvider',
  'RecordingStopBridge',
];

describe('the shell', () => {
  it('mounts its contexts in their order, so that every page finds all of them', async () => {
    const mounted = SHELL_CONTEXTS.map((c) => c.name);
    expect(mounted).toEqual(CONTEXT_ORDER.filter((name) => mounted.includes(name)));

    const seen: string[] = [];
    function Probe() {
      useAnalytics();
      useConfig();
      useSidebar();
      seen.push('all contexts');
      return null;
    }
    const root = createRoot(document.createElement('div'));
    await act(async () =>
      root.render(
        <MemoryRouter>
          <ShellProviders>
            <Probe />
          </ShellProviders>
        </MemoryRouter>,
      ),
    );
    expect(seen.length).toBeGreaterThan(0);
    await act(async () => root.unmount());
  });
});

describe('search text', () => {
  it.each([
    ['a', false],
    ['a b', false],
    ['ab', true],
    ['a1', true],
    ['会议', true],
    ['  ', false],
    [`${'x '.repeat(128)}ab`, false], // only the first 256 characters count
  ])('%j searchable: %s', (text, searchable) => {
    expect(isSearchableQuery(text)).toBe(searchable);
  });

  it.each([
    [3725, '01:02:05'],
    [65, '01:05'],
    [59.9, '00:59'],
    [-1, null],
    [Number.NaN, null],
    [null, null],
  ])('%s seconds read %s', (seconds, label) => {
    expect(formatSearchTime(seconds)).toBe(label);
  });
});

describe('the analytics filter', () => {
  it('drops what the catalogue does not allow and reduces model names to families', () => {
    expect(filterProperties('custom_event', { page: 'home' })).toBeNull();
    expect(filterProperties('page_view', { page: 'Settings' })).toEqual({});
    expect(filterProperties('button_click', { button: 'stop_recording' })).toEqual({ button: 'stop_recording' });
    expect(classifyModelFamily('Llama3.2:latest')).toBe('llama');
    expect(classifyModelFamily('my-finetune')).toBe('custom');
    expect(checkValue('success', 'yes')).toBeNull();
    expect(checkValue('language_code', 'pt-BR')).toBe('specified');
  });
});

describe('API keys', () => {
  it('never travel in the page event that announces a saved model configuration', async () => {
    const sent: unknown[] = [];
    window.__PELKO__ = {
      invoke: async () => null,
      listen: async () => () => {},
      emit: async (_event, payload) => sent.push(payload),
      mediaUrl: () => null,
    };
    try {
      await announceModelConfig({
        provider: 'custom-openai',
        model: 'm',
        whisperModel: 'large-v3',
        ollamaEndpoint: null,
        apiKey: 'sk-live-secret',
        customOpenAIApiKey: 'sk-other-secret',
      });
    } finally {
      delete window.__PELKO__;
    }
    expect(JSON.stringify(sent)).not.toContain('secret');
    expect(sent).toEqual([{ provider: 'custom-openai', model: 'm', whisperModel: 'large-v3', ollamaEndpoint: null }]);
  });
});
