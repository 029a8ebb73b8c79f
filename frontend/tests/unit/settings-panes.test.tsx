// The pure parts of the settings panes: how a device choice is described to
// analytics, the favourite summary languages and what the language picker lists.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { deviceCategory, deviceSelectionValue, isBluetoothCategory } from '../../src/logic/audioDeviceChoice';
import { withCustomTerm } from '../../src/components/settings/RedactionSettings';
import { pickerSections } from '../../src/logic/summaryLanguageOptions';
import { SummaryLanguagePicker } from '../../src/components/settings/SummaryLanguagePicker';
import {
  parseRecents,
  useSummaryLanguageRecents,
  withRecent,
  type SummaryLanguageRecents,
} from '../../src/hooks/useSummaryLanguageRecents';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => localStorage.clear());

describe('a device choice as analytics sees it', () => {
  it.each([
    [null, 'default', false],
    ['default', 'default', false],
    ['AirPods Pro (input)', 'airpods', true],
    ['Sony WH-1000XM4 (output)', 'bluetooth', true],
    ['sony wh-1000xm4 (input)', 'bluetooth', true],
    ['Jabra BT 500 (input)', 'bluetooth', true],
    ['Logitech Wireless Headset (input)', 'bluetooth', true],
    ['Bluetooth Speaker (output)', 'bluetooth', true],
    ['Built-in Microphone (input)', 'wired', false],
    ['Subtle (input)', 'wired', false], // "bt" only counts followed by a blank
  ])('%s is %s', (choice, category, bluetooth) => {
    expect(deviceCategory(choice)).toBe(category);
    expect(isBluetoothCategory(deviceCategory(choice))).toBe(bluetooth);
  });

  it.each([
    [{ name: 'Speakers', device_type: 'Output' as const }, 'Speakers (output)'],
    [{ name: 'USB Mic', device_type: 'Input' as const }, 'USB Mic (input)'],
  ])('names %o as %s for the back end', (device, value) => {
    expect(deviceSelectionValue(device)).toBe(value);
  });
});

describe('adding a custom redaction term', () => {
  const config = { enabled: true, use_default_patterns: true, custom_terms: ['Project Falcon'] };
  it.each([
    ['  Acme Corp  ', ['Project Falcon', 'Acme Corp']],
    ['PROJECT FALCON', null], // already listed in another letter case
    ['   ', null],
  ])('%j gives %j', (typed, terms) => {
    const next = withCustomTerm(config, typed);
    expect(next === null ? null : next.custom_terms).toEqual(terms);
  });
});

describe('the stored favourite summary languages', () => {
  it.each([
    ['normalised, without repeats or unknowns, cut at five', ['EN', 'en_US', 'xx', 7, 'de', 'fr', 'es', 'ja', 'ko'], ['en', 'de', 'fr', 'es', 'ja']],
    ['regional codes keep their own entry where one exists', ['zh_TW', 'zh-CN', 'pt-BR'], ['zh-tw', 'zh', 'pt']],
    ['an object', { en: true }, []],
    ['a text', 'en', []],
    ['null', null, []],
  ])('%s', (_name, stored, expected) => {
    expect(parseRecents(JSON.stringify(stored))).toEqual(expected);
  });

  it.each([['not JSON'], [null]])('unreadable %j reads as none', (raw) => {
    expect(parseRecents(raw)).toEqual([]);
  });

  it.each([
    ['a new code goes first', ['de', 'fr'], 'ja', ['ja', 'de', 'fr']],
    ['a sixth drops the oldest', ['en', 'de', 'fr', 'es', 'ja'], 'ko', ['ko', 'en', 'de', 'fr', 'es']],
    ['an existing one moves to the front', ['en', 'de', 'fr'], 'FR', ['fr', 'en', 'de']],
    ['an unknown code changes nothing', ['en'], 'xx', ['en']],
  ])('%s', (_name, list, code, expected) => {
    expect(withRecent(list, code)).toEqual(expected);
  });
});

describe('useSummaryLanguageRecents', () => {
  let root: Root;
  let hook: SummaryLanguageRecents;
  function Probe() {
    hook = useSummaryLanguageRecents();
    return null;
  }

  async function mount() {
    const host = document.createElement('div');
    root = createRoot(host);
    await act(async () => root.render(<Probe />));
  }
  afterEach(() => act(() => root.unmount()));

  const stored = () => ({
    recents: JSON.parse(localStorage.getItem('summaryLanguageRecents') ?? 'null'),
    pinned: localStorage.getItem('summaryLanguageDefault'),
  });

  it('adds, pins and removes, storing each change; removing the pinned one clears the default', async () => {
    localStorage.setItem('summaryLanguageRecents', JSON.stringify(['de', 'fr']));
    await mount();
    expect(hook.recents).toEqual(['de', 'fr']);
    expect(hook.pinned).toBeNull();

    await act(async () => {
      hook.addRecent('ja_JP');
      hook.addRecent('de'); // builds on the change before it in the same event
      hook.addRecent('klingon');
    });
    expect(hook.recents).toEqual(['de', 'ja', 'fr']);
    expect(stored().recents).toEqual(['de', 'ja', 'fr']);

    await act(async () => hook.setPinned('JA'));
    expect(hook.pinned).toBe('ja');
    expect(stored().pinned).toBe('ja');

    await act(async () => hook.removeRecent('fr'));
    expect([hook.recents, hook.pinned]).toEqual([['de', 'ja'], 'ja']);

    await act(async () => hook.removeRecent('ja-JP'));
    expect([hook.recents, hook.pinned]).toEqual([['de'], null]);
    expect(stored()).toEqual({ recents: ['de'], pinned: null });
  });

  it('reads the keys again when another document changes them', async () => {
    await mount();
    localStorage.setItem('summaryLanguageRecents', JSON.stringify(['es']));
    localStorage.setItem('summaryLanguageDefault', 'es');
    await act(async () => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'summaryLanguageRecents' }));
    });
    expect([hook.recents, hook.pinned]).toEqual([['es'], 'es']);
  });
});

describe('what the language picker lists', () => {
  const recents = ['de', 'fr'];
  const codes = (list: { code: string }[]) => list.map((l) => l.code);
  it.each([
    ['meeting', '', ['de', 'fr'], true, 28],
    ['meeting', ' AU ', [], true, null], // Auto, and only languages containing "au"
    ['meeting', 'ger', ['de'], false, 0],
    ['meeting', 'zz', [], false, 0],
    ['settings', '', [], false, 30],
    ['settings', 'fr', [], false, null],
  ] as const)('mode %s, search %j', (mode, search, recent, auto, otherCount) => {
    const sections = pickerSections(search, mode, recents);
    expect(codes(sections.recent)).toEqual(recent);
    expect(sections.showAuto).toBe(auto);
    if (otherCount !== null) expect(sections.others).toHaveLength(otherCount);
    const q = search.trim().toLowerCase();
    for (const l of sections.others) {
      expect(`${l.code} ${l.label}`.toLowerCase()).toContain(q);
      if (mode === 'meeting') expect(recents).not.toContain(l.code);
    }
  });

  it('in settings lists every language once, favourites included', () => {
    expect(codes(pickerSections('fr', 'settings', recents).others)).toEqual(['fr']);
  });
});

describe('the language picker for a meeting', () => {
  let root: Root;
  let host: HTMLElement;
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it('lists favourites, Auto and the rest, marks the value, and closes on Escape or a press outside', async () => {
    localStorage.setItem('summaryLanguageRecents', JSON.stringify(['de', 'fr']));
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    const chosen: (string | null)[] = [];
    let closed = 0;
    await act(async () =>
      root.render(
        <SummaryLanguagePicker
          value="fr"
          onChange={(code) => chosen.push(code)}
          onClose={() => (closed += 1)}
          autoSubtitle="Uses dominant transcript language"
        />,
      ),
    );
    const dialog = host.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Pick summary language');
    const search = dialog.querySelector('input')!;
    expect(document.activeElement).toBe(search);
    const entries = () => Array.from(dialog.querySelectorAll('button')).map((b) => b.textContent);
    expect(entries().slice(0, 4)).toEqual(['German (de)', 'French (fr)', 'AutoUses dominant transcript language', 'English (en)']);
    expect(entries().filter((e) => e === 'French (fr)')).toHaveLength(1);
    expect(dialog.textContent).toContain('Recently Used');
    expect(dialog.textContent).toContain('Other Languages');
    const pressed = Array.from(dialog.querySelectorAll('button[aria-pressed="true"]')).map((b) => b.textContent);
    expect(pressed).toEqual(['French (fr)']);

    // React's value setter is bypassed so that the input event carries the text.
    const type = async (text: string) => {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(search, text);
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    await type('au');
    expect(entries()[0]).toBe('AutoUses dominant transcript language');
    await act(async () => (dialog.querySelectorAll('button')[0] as HTMLButtonElement).click());
    expect(chosen).toEqual([null]);
    await type('zz');
    expect(entries()).toEqual([]);
    expect(dialog.textContent).toContain('No matches');

    await act(async () => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      search.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(closed).toBe(2);
  });
});
