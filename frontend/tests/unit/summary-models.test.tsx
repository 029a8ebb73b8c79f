// What the summary model settings decide without a screen: unreachable Ollama
// servers, model sizes, the model remembered per provider and the model a
// provider switch lands on.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  expectedModelSizeMb,
  formatBuiltinModelSize,
  formatModelSize,
  isOllamaNotInstalledError,
  resolveSummaryModelSelection,
} from '../../src/services/localModels';
import {
  EMPTY_MODEL_LISTS,
  FALLBACK_MODELS,
  modelAfterSwitch,
  modelListFor,
  optionalNumber,
  restoredModel,
} from '../../src/logic/summaryModels';
import { readProviderModelMap, rememberProviderModel } from '../../src/services/config';
import { OllamaDownloadProvider, useOllamaDownload } from '../../src/contexts/OllamaDownloadContext';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => localStorage.clear());

describe('an Ollama failure that means no server to talk to', () => {
  it.each([
    ['', false],
    ['Cannot connect to Ollama at http://localhost:11434', true],
    ['error sending request: Connection refused (os error 111)', true],
    ['Ollama CLI not found', true],
    ['ollama is not in PATH', true],
    ['Please check if the Ollama server is running', true],
    ['connect ECONNREFUSED 127.0.0.1:11434', true],
    ['model "llama9" not found, try pulling it first', false],
    ['HTTP 500: out of memory', false],
  ])('%j → %s', (error, expected) => {
    expect(isOllamaNotInstalledError(error)).toBe(expected);
  });

  it('is false for no error at all', () => {
    expect(isOllamaNotInstalledError(null)).toBe(false);
    expect(isOllamaNotInstalledError(undefined)).toBe(false);
  });
});

describe('model sizes', () => {
  it.each([
    [1019, '~1019 MiB'],
    [1221, '~1.2 GiB'],
    [1024, '~1.0 GiB'],
    [2614, '~2.6 GiB'],
    [1023, '~1023 MiB'],
    [0, ''],
  ])('%d MiB reads %j', (size, expected) => {
    expect(formatModelSize(size)).toBe(expected);
  });

  it.each([
    ['gemma3:1b', 0, '~1019 MiB', 1019],
    ['qwen3.5:2b', 0, '~1.2 GiB', 1221],
    ['qwen3.5:2b', 1300, '~1.2 GiB', 1300],
    ['someone-elses:7b', 0, '', 0],
    ['toString', 0, '', 0],
  ])('%s with a total of %d: %j, expecting %d MiB', (name, total, formatted, expected) => {
    expect(formatBuiltinModelSize(name)).toBe(formatted);
    expect(expectedModelSizeMb(total, name)).toBe(expected);
  });

  it.each([
    [{ selectedModel: 'gemma3:4b', recommendedModel: 'gemma3:1b', selectedModelReady: true }, 'gemma3:4b', true],
    [{ selectedModel: null, recommendedModel: 'gemma3:1b', selectedModelReady: false }, 'gemma3:1b', false],
    [{ selectedModel: '', recommendedModel: null, selectedModelReady: true }, '', false],
  ])('the summary model of %j is %j (ready: %s)', (input, model, ready) => {
    expect(resolveSummaryModelSelection(input)).toEqual({ selectedSummaryModel: model, summaryModelDownloaded: ready });
  });
});

describe('the model remembered per provider', () => {
  it.each([
    ['nothing stored', null, {}],
    ['an empty text', '', {}],
    ['a stored map', '{"claude":"claude-3-5-sonnet-latest","openai":"o3"}', { claude: 'claude-3-5-sonnet-latest', openai: 'o3' }],
    ['damaged JSON', '{"claude":', {}],
    ['not JSON at all', 'gpt-4o', {}],
    ['JSON null', 'null', {}],
    ['a number', '42', {}],
    ['a text', '"claude"', {}],
    ['an array', '["gpt-4o"]', {}],
    ['entries that are not names', '{"claude":7,"openai":"","groq":"gemma2-9b-it"}', { groq: 'gemma2-9b-it' }],
  ])('%s reads as %j', (_what, stored, expected) => {
    if (stored !== null) localStorage.setItem('providerModelMap', stored);
    expect(readProviderModelMap()).toEqual(expected);
  });

  it('a damaged map is replaced, not thrown over, when a model is remembered', () => {
    localStorage.setItem('providerModelMap', '[1');
    rememberProviderModel('openai', 'gpt-4o-mini');
    rememberProviderModel('claude', 'claude-opus-4-5-20251101');
    rememberProviderModel('groq', '');
    expect(JSON.parse(localStorage.getItem('providerModelMap')!)).toEqual({
      openai: 'gpt-4o-mini',
      claude: 'claude-opus-4-5-20251101',
    });
  });
});

describe('the model a provider switch lands on', () => {
  const lists = { ...EMPTY_MODEL_LISTS, openrouter: ['anthropic/claude-3.5', 'openai/gpt-4o'], customModel: 'llama-3-70b' };

  it.each([
    ['claude', 'claude-opus-4-5-20251101', 'claude-opus-4-5-20251101', 'the remembered model, offered by the fall-back list'],
    ['claude', 'claude-2', 'claude-sonnet-4-5-20250929', 'the first offered, when the remembered one is gone'],
    ['openai', undefined, 'gpt-4o', 'the first fall-back model with nothing remembered'],
    ['openrouter', 'openai/gpt-4o', 'openai/gpt-4o', 'the remembered model of a fetched list'],
    ['ollama', 'llama3.2:latest', '', 'nothing while the list is still empty'],
    ['builtin-ai', 'gemma3:1b', '', 'nothing before the built-in models are listed'],
    ['custom-openai', undefined, 'llama-3-70b', 'the custom model name'],
  ])('%s remembering %j → %j (%s)', (provider: string, remembered: string | undefined, expected: string, _why: string) => {
    expect(modelAfterSwitch(remembered, modelListFor(provider, lists))).toBe(expected);
  });

  it('a fetched list replaces the fall-back one, which comes back when the fetch empties it', () => {
    expect(modelListFor('groq', { ...EMPTY_MODEL_LISTS, groq: ['qwen-qwq-32b'] })).toEqual(['qwen-qwq-32b']);
    expect(modelListFor('openai', EMPTY_MODEL_LISTS)).toEqual(FALLBACK_MODELS.openai);
    expect(FALLBACK_MODELS.openai).toHaveLength(9);
  });

  it.each([
    ['', 'b', ['a', 'b'], 'b', 'an empty model takes the remembered one'],
    ['x', 'b', ['a', 'b'], 'b', 'a model missing from the list takes the remembered one'],
    ['a', 'b', ['a', 'b'], null, 'a model in the list stays'],
    ['x', 'z', ['a', 'b'], null, 'a remembered model missing from the list changes nothing'],
    ['', undefined, ['a'], null, 'nothing remembered changes nothing'],
    ['', 'a', [], null, 'an empty list changes nothing'],
  ])('restore: %j remembering %j in %j → %j (%s)', (current: string, remembered: string | undefined, list: string[], expected: string | null, _why: string) => {
    expect(restoredModel(current, remembered, list)).toBe(expected);
  });
});

describe('number fields', () => {
  it.each([
    ['', true, null],
    ['   ', false, null],
    ['4096', true, 4096],
    ['0.7', false, 0.7],
    ['abc', false, null],
  ])('%j (whole: %s) → %j', (typed, whole, expected) => {
    expect(optionalNumber(typed, whole)).toBe(expected);
  });
});

describe('useOllamaDownload', () => {
  it('refuses to work outside its provider and works inside it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    function Probe() {
      try {
        const downloads = useOllamaDownload();
        seen.push(downloads.getProgress('gemma3:1b') ?? 'untracked', downloads.isDownloading('gemma3:1b'));
      } catch (error) {
        seen.push((error as Error).message);
      }
      return null;
    }
    const root = createRoot(document.createElement('div'));
    await act(async () => root.render(<Probe />));
    await act(async () =>
      root.render(
        <OllamaDownloadProvider>
          <Probe />
        </OllamaDownloadProvider>,
      ),
    );
    await act(async () => root.unmount());
    expect(seen).toEqual(['useOllamaDownload must be used within an OllamaDownloadProvider', 'untracked', false]);
  });
});
