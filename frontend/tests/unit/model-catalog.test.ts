import { describe, expect, it } from 'vitest';
import {
  applyStoredDownloads,
  baseModelName,
  failureText,
  formatSize,
  isCancelledDownload,
  orderParakeetModels,
  parakeetDisplayName,
  parseDownloadingModels,
  quantizationBadge,
  shouldShowProgress,
  splitWhisperModels,
  statusView,
  tierIcon,
  whisperDisplayName,
  whisperSummary,
} from '../../src/logic/modelCatalog';
import type { ModelStatus } from '../../src/services/speechModels';

// The engine's Whisper catalogue: name, capacity tier, speed, size in MB.
const WHISPER: [string, string, string, number][] = [
  ['tiny', 'Decent', 'Very Fast', 74],
  ['base', 'Good', 'Fast', 142],
  ['small', 'Good', 'Medium', 466],
  ['medium', 'High', 'Slow', 1463],
  ['large-v3-turbo', 'High', 'Medium', 1549],
  ['large-v3', 'High', 'Slow', 2951],
  ['tiny-q5_1', 'Decent', 'Very Fast', 31],
  ['base-q5_1', 'Good', 'Fast', 57],
  ['small-q5_1', 'Good', 'Fast', 181],
  ['medium-q5_0', 'High', 'Medium', 514],
  ['large-v3-turbo-q5_0', 'High', 'Medium', 547],
  ['large-v3-q5_0', 'High', 'Slow', 1031],
];

describe('a Whisper model card reads', () => {
  it.each([
    // name, display name, icon, summary line, quantisation badge, size
    ['tiny', 'Whisper tiny', '🚀', 'Real time • Fastest option', null, '74MB'],
    ['base', 'Whisper base', '⚡', 'Fast processing • Small model', null, '142MB'],
    ['small', 'Small', '⚡', 'Moderate speed • Mid-size model', null, '466MB'],
    ['medium', 'Whisper medium', '🔥', 'Slower processing • Larger model', null, '1.5GB'],
    ['medium-q5_0', 'Medium', '🔥', 'Moderate speed • Larger model, optimized', 'Balanced', '514MB'],
    ['large-v3', 'Large V3', '🔥', 'Slower processing • Largest supported model', null, '3.0GB'],
    ['large-v3-q5_0', 'Large V3 Compressed', '🔥', 'Slower processing • Largest supported model, optimized', 'Balanced', '1.0GB'],
    ['large-v3-turbo', 'Large V3 Turbo', '🔥', 'Moderate speed • Large turbo model', null, '1.5GB'],
    ['large-v3-turbo-q5_0', 'Whisper large-v3-turbo-q5_0', '🔥', 'Moderate speed • Large turbo model, optimized', 'Balanced', '547MB'],
    ['small-q5_1', 'Whisper small-q5_1', '⚡', 'Fast processing • Mid-size model', 'Balanced+', '181MB'],
    ['tiny-q5_1', 'Whisper tiny-q5_1', '🚀', 'Real time • Fastest option', 'Balanced+', '31MB'],
  ])('%s: %s, %s, "%s", badge %s, %s', (name, display, icon, summary, badge, size) => {
    const [, accuracy, speed, sizeMb] = WHISPER.find(([n]) => n === name)!;
    expect(whisperDisplayName(name)).toBe(display);
    expect(tierIcon(accuracy)).toBe(icon);
    expect(whisperSummary({ name, speed })).toBe(summary);
    expect(quantizationBadge(name)?.label ?? null).toBe(badge);
    expect(formatSize(sizeMb)).toBe(size);
  });

  it.each([
    ['large-v3-q4_0', 'large-v3', 'Fast', 'Largest supported model, ultra fast'],
    ['large-v3-q8_0', 'large-v3-q8_0', 'Full Precision', ''],
    ['medium-q5_0-extra', 'medium-q5_0-extra', 'Balanced', ', optimized'],
  ])('an unusual name %s: base %s, badge %s, size wording "%s"', (name, base, badge, wording) => {
    expect(baseModelName(name)).toBe(base);
    expect(quantizationBadge(name)?.label).toBe(badge);
    expect(whisperSummary({ name, speed: 'Unknown' })).toBe(` • ${wording}`);
  });

  it.each([['Decent', '🚀'], ['Good', '⚡'], ['High', '🔥'], ['Excellent', '📊'], [undefined, '📊']])(
    'tier %s has the icon %s',
    (tier, icon) => expect(tierIcon(tier)).toBe(icon),
  );
});

describe('sizes', () => {
  it.each([
    [2951, '3.0GB'],
    [1000, '1.0GB'],
    [999, '999MB'],
    [514, '514MB'],
    [(514 * 40) / 100, '205.6MB'],
    [0, '0MB'],
  ])('%s MB reads %s', (mb, text) => expect(formatSize(mb)).toBe(text));
});

describe('the lists', () => {
  const listed = (names: string[]) => names.map((name) => ({ name }));

  it('shows the main Whisper models in their order and the rest as listed', () => {
    const { main, advanced } = splitWhisperModels(listed(WHISPER.map(([n]) => n)));
    expect(main.map((m) => m.name)).toEqual(['small', 'medium-q5_0', 'large-v3-q5_0', 'large-v3-turbo', 'large-v3']);
    expect(advanced.map((m) => m.name)).toEqual(['tiny', 'base', 'medium', 'tiny-q5_1', 'base-q5_1', 'small-q5_1', 'large-v3-turbo-q5_0']);
  });

  it('puts a list of tiny and base wholly under the advanced models', () => {
    expect(splitWhisperModels(listed(['tiny', 'base']))).toEqual({ main: [], advanced: listed(['tiny', 'base']) });
  });

  it('puts the recommended Parakeet model first and names models outside the catalogue by their own name', () => {
    const order = orderParakeetModels(listed(['parakeet-tdt-0.6b-v2-int8', 'other', 'parakeet-tdt-0.6b-v3-int8']));
    expect(order.map((m) => parakeetDisplayName(m.name))).toEqual(['Lightning', 'Compact', 'other']);
  });
});

describe('progress redraws', () => {
  it.each([
    ['the first report', undefined, 0, 0, true],
    ['2 points after 100 ms', { value: 0, at: 1000 }, 2, 1100, false],
    ['5 points after 100 ms', { value: 0, at: 1000 }, 5, 1100, true],
    ['4 points after exactly 300 ms', { value: 10, at: 1000 }, 14, 1300, false],
    ['1 point after 301 ms', { value: 10, at: 1000 }, 11, 1301, true],
    ['a step back of 5 points', { value: 50, at: 1000 }, 45, 1010, true],
  ])('%s is drawn: %s', (_case, last, value, now, drawn) => {
    expect(shouldShowProgress(last, value, now)).toBe(drawn);
  });
});

describe('statuses', () => {
  it.each<[ModelStatus | undefined, string, Record<string, unknown>]>([
    ['Available', 'available', {}],
    ['Missing', 'missing', {}],
    [{ Downloading: { progress: 40 } }, 'downloading', { progress: 40 }],
    [{ Downloading: 12 }, 'downloading', { progress: 12 }],
    [{ Error: 'disk full' }, 'error', { message: 'disk full' }],
    [{ Corrupted: { file_size: 1, expected_min_size: 2 } }, 'corrupted', {}],
    [undefined, 'missing', {}],
  ])('%j reads as %s', (status, kind, fields) => {
    expect(statusView(status)).toEqual({ kind, ...fields });
  });

  it.each([
    ['Download cancelled by user', true],
    ['Failed to download model: Download cancelled by user', true],
    ['CANCELLED: Download cancelled by user', true],
    ['Connection failed - Check your internet: timed out', false],
    ['cancelled', false],
  ])('"%s" is a cancel: %s', (text, cancelled) => expect(isCancelledDownload(text)).toBe(cancelled));

  it.each([
    [new Error('disk full'), 'disk full'],
    ['Model tiny is not downloaded', 'Model tiny is not downloaded'],
    ['', 'Delete failed'],
    [new Error(''), 'Delete failed'],
  ])('a failure %j shows %s', (error, text) => expect(failureText(error, 'Delete failed')).toBe(text));
});

describe('downloads a previous visit started', () => {
  const models: { name: string; status: ModelStatus }[] = [
    { name: 'tiny', status: 'Missing' },
    { name: 'base', status: { Downloading: { progress: 60 } } },
    { name: 'small', status: 'Available' },
    { name: 'medium', status: { Corrupted: { file_size: 1, expected_min_size: 2 } } },
    { name: 'large-v3', status: { Error: 'timed out' } },
    { name: 'large-v3-turbo', status: 'Missing' },
  ];

  it('drops the ended ones and shows the others at 0 %', () => {
    const { models: shown, stale } = applyStoredDownloads(models, ['tiny', 'base', 'small', 'medium', 'large-v3', 'gone']);
    expect(stale).toEqual(['tiny', 'medium']);
    expect(shown.map((m) => [m.name, statusView(m.status)])).toEqual([
      ['tiny', { kind: 'missing' }],
      ['base', { kind: 'downloading', progress: 0 }],
      ['small', { kind: 'available' }],
      ['medium', { kind: 'corrupted' }],
      ['large-v3', { kind: 'downloading', progress: 0 }],
      ['large-v3-turbo', { kind: 'missing' }],
    ]);
  });

  it.each([
    [null, []],
    ['not json', []],
    ['{"tiny":1}', []],
    ['["tiny", 3, "base"]', ['tiny', 'base']],
  ])('stored %s reads as %j', (raw, names) => expect(parseDownloadingModels(raw)).toEqual(names));
});
