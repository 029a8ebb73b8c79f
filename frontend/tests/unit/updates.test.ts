// The update service's rules (one check at a time, one unforced check a day),
// the download progress and the sizes and dates the update dialog shows.
import { describe, expect, it } from 'vitest';
import {
  CHECK_IN_PROGRESS,
  CHECK_INTERVAL_MS,
  formatByteSize,
  nextProgress,
  releaseDateText,
  Update,
  UpdateChecker,
  type DownloadProgress,
  type UpdateDownloadEvent,
} from '../../src/services/updates';

const RELEASE = { rid: 7, available: true, currentVersion: '1.1.0', version: '1.2.0', date: '2026-12-01T10:00:00Z', body: 'Fixes' };

/** A checker on a clock the test moves, with a feed that counts its readings. */
function checker(feed: () => Promise<Update | null> = async () => new Update(RELEASE)) {
  const world = { now: 1_000_000, reads: 0 };
  const service = new UpdateChecker({
    now: () => world.now,
    appVersion: async () => '1.1.0',
    check: () => {
      world.reads += 1;
      return feed();
    },
  });
  return { service, world };
}

describe('checking for updates', () => {
  it('answers a newer release with its version, date and notes', async () => {
    const { service } = checker();
    expect(await service.checkForUpdates()).toEqual({
      available: true,
      currentVersion: '1.1.0',
      version: '1.2.0',
      date: '2026-12-01T10:00:00Z',
      body: 'Fixes',
    });
  });

  it.each([
    ['nothing newer', async () => null],
    ['a release that is not available', async () => new Update({ ...RELEASE, available: false })],
  ])('answers %s as not available', async (_, feed) => {
    const { service } = checker(feed);
    expect(await service.checkForUpdates()).toEqual({ available: false, currentVersion: '1.1.0' });
  });

  it('leaves out a release date and notes the feed does not give', async () => {
    const { service } = checker(async () => new Update({ ...RELEASE, date: null, body: null }));
    const info = await service.checkForUpdates();
    expect(info).not.toHaveProperty('date');
    expect(info).not.toHaveProperty('body');
  });

  it.each([
    // [force, milliseconds since the last check, whether the feed is read again]
    [false, 1000, false],
    [false, CHECK_INTERVAL_MS - 1, false],
    [false, CHECK_INTERVAL_MS, true],
    [true, 1000, true],
  ])('with force %s, %i ms after the last check, reads the feed again: %s', async (force, elapsed, reads) => {
    const { service, world } = checker();
    await service.checkForUpdates(true);
    world.now += elapsed;
    expect(service.wasCheckedRecently()).toBe(elapsed < CHECK_INTERVAL_MS);
    const info = await service.checkForUpdates(force);
    expect(world.reads).toBe(reads ? 2 : 1);
    expect(info.available).toBe(reads);
  });

  it('refuses a second check while one runs, and takes checks again once it ends', async () => {
    let answer!: (u: Update | null) => void;
    const { service } = checker(() => new Promise((resolve) => (answer = resolve)));
    const first = service.checkForUpdates(true);
    await expect(service.checkForUpdates(true)).rejects.toThrow(CHECK_IN_PROGRESS);
    await Promise.resolve();
    answer(null);
    await first;
    expect(service.updateCheckInProgress).toBe(false);
  });

  it('passes the updater’s error on and is ready for the next check', async () => {
    const { service } = checker(() => Promise.reject('the feed could not be read'));
    await expect(service.checkForUpdates(true)).rejects.toBe('the feed could not be read');
    expect(service.updateCheckInProgress).toBe(false);
    expect(service.wasCheckedRecently()).toBe(true);
  });
});

describe('download progress', () => {
  const run = (events: UpdateDownloadEvent[]) =>
    events.reduce<DownloadProgress | null>((p, e) => nextProgress(p, e), null);

  it.each<[string, UpdateDownloadEvent[], DownloadProgress]>([
    ['started', [{ event: 'Started', data: { contentLength: 1000 } }], { downloaded: 0, total: 1000, percentage: 0 }],
    [
      'a third of the way',
      [
        { event: 'Started', data: { contentLength: 3000 } },
        { event: 'Progress', data: { chunkLength: 1000 } },
      ],
      { downloaded: 1000, total: 3000, percentage: 33 },
    ],
    [
      'rounded up',
      [
        { event: 'Started', data: { contentLength: 200 } },
        { event: 'Progress', data: { chunkLength: 99 } },
      ],
      { downloaded: 99, total: 200, percentage: 50 },
    ],
    [
      'finished',
      [
        { event: 'Started', data: { contentLength: 3000 } },
        { event: 'Progress', data: { chunkLength: 1000 } },
        { event: 'Finished' },
      ],
      { downloaded: 3000, total: 3000, percentage: 100 },
    ],
    [
      'of unknown size, still at 0 %',
      [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 5000 } }],
      { downloaded: 5000, total: 0, percentage: 0 },
    ],
    [
      'of unknown size, finished',
      [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 5000 } }, { event: 'Finished' }],
      { downloaded: 0, total: 0, percentage: 100 },
    ],
    [
      'with a chunk of no length',
      [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: {} }],
      { downloaded: 0, total: 10, percentage: 0 },
    ],
  ])('%s', (_, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

describe('sizes and dates', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [5 * 1024 * 1024 + 123_456, '5.12 MB'],
    [3 * 1024 ** 3, '3 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('%i bytes is %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });

  it.each([
    ['2026-12-01T10:00:00Z', new Date('2026-12-01T10:00:00Z').toLocaleDateString('en-US')],
    ['soon', 'soon'],
  ])('the release date %s shows as %s', (date, text) => {
    expect(releaseDateText(date, 'en-US')).toBe(text);
  });
});
