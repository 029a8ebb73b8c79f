// Debian's Chromium driven through playwright-core; no browser is downloaded.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { fakeBridgeScript, type FakeBridgeOptions, type RecordedCall } from './fake-bridge';
import { startServer, type PageServer } from './server';
import { scaled } from '../time-scale';

export const CHROMIUM = process.env.PELKO_CHROMIUM ?? '/usr/bin/chromium';

export interface Session {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Session> {
  const profile = mkdtempSync(join(tmpdir(), 'pelko-chromium-'));
  // A persistent context is how an empty profile folder is given to Chromium.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1100, height: 700 },
    acceptDownloads: true,
  });
  // Playwright's waits (30 s for an action, a navigation) stretched on a slow machine.
  context.setDefaultTimeout(scaled(30_000));
  context.setDefaultNavigationTimeout(scaled(30_000));
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The page server and the browsers of a test file. */
export interface SharedBrowser {
  server: PageServer;
  session: Session;
  /**
   * A browser of its own for a test that stops time (a fake clock belongs to
   * the whole browser context), started on first use.
   */
  clockSession(): Promise<Session>;
}

/**
 * The page server and the browser of a test file: started before its first
 * test and closed after its last. With `closePages`, every page a test opened
 * is closed after that test.
 */
export function sharedBrowser(options: { closePages?: boolean } = {}): SharedBrowser {
  let clock: Session | undefined;
  const shared = {
    async clockSession() {
      clock ??= await launch();
      return clock;
    },
  } as SharedBrowser;
  beforeAll(async () => {
    shared.server = await startServer();
    shared.session = await launch();
  });
  if (options.closePages) {
    afterEach(async () => {
      for (const s of [shared.session, clock]) for (const page of s?.context.pages() ?? []) await page.close();
    });
  }
  afterAll(async () => {
    await clock?.close();
    await shared.session?.close();
    await shared.server?.close();
  });
  return shared;
}

/** What went wrong in the page: uncaught errors, console errors and policy violations. */
export interface PageProblems {
  list: string[];
}

export async function openPage(
  session: Session,
  options: { bridge?: FakeBridgeOptions | false; colorScheme?: 'light' | 'dark' } = {},
): Promise<{ page: Page; problems: PageProblems }> {
  const page = await session.context.newPage();
  await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light' });
  const problems: PageProblems = { list: [] };
  page.on('pageerror', (e) => problems.list.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.list.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.bridge !== false) await page.addInitScript(fakeBridgeScript(options.bridge ?? {}));
  return { page, problems };
}

export function recordedCalls(page: Page): Promise<RecordedCall[]> {
  return page.evaluate(() => (window as unknown as { __FAKE_BRIDGE__: { calls: RecordedCall[] } }).__FAKE_BRIDGE__.calls);
}

export function commandNames(page: Page): Promise<string[]> {
  return recordedCalls(page).then((calls) => calls.map((c) => c.cmd));
}

interface FakeBridgeHandle {
  emit(event: string, payload: unknown): void;
  set(changes: Record<string, unknown>): void;
  listenerCount(event: string): number;
}

/** Injects a back-end event into the page, after changing the back end's state if asked. */
export function injectEvent(page: Page, event: string, payload: unknown = null, state?: Record<string, unknown>) {
  return page.evaluate(
    ([e, p, s]) => {
      const bridge = (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__;
      if (s) bridge.set(s as Record<string, unknown>);
      bridge.emit(e as string, p);
    },
    [event, payload, state ?? null] as const,
  );
}

export function listenerCount(page: Page, event: string) {
  return page.evaluate(
    (e) => (window as unknown as { __FAKE_BRIDGE__: FakeBridgeHandle }).__FAKE_BRIDGE__.listenerCount(e),
    event,
  );
}

export { type Browser };
