import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { commandNames, injectEvent, listenerCount, openPage, recordedCalls, sharedBrowser } from './browser';
import { scaled } from '../time-scale';

const shared = sharedBrowser();

const url = (path: string) => shared.server.origin + path;

async function htmlClass(page: Page) {
  return page.evaluate(() => document.documentElement.className);
}

describe('home route', () => {
  it('offers to create the encrypted database on a first launch', async () => {
    const { page, problems } = await openPage(shared.session, { bridge: { firstLaunch: true } });
    await page.goto(url('/'));
    const status = page.locator('#database');
    await expect.poll(() => status.textContent()).toBe('No database yet.');
    await page.click('#create');
    await expect.poll(() => status.textContent()).toBe('The database is open and encrypted.');
    expect(await page.locator('#create').count()).toBe(0);
    const names = await commandNames(page);
    expect(names).toContain('initialize_fresh_database');
    expect(names.filter((n) => n === 'initialize_fresh_database')).toHaveLength(1);
    expect(names.lastIndexOf('get_db_encryption_status')).toBeGreaterThan(names.indexOf('initialize_fresh_database'));
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('follows a database created elsewhere through the database-initialized event', async () => {
    const { page, problems } = await openPage(shared.session, { bridge: { firstLaunch: true } });
    await page.goto(url('/'));
    await expect.poll(() => page.locator('#database').textContent()).toBe('No database yet.');
    // The home page's and the sidebar's (which then loads the new database's meetings).
    await expect.poll(() => listenerCount(page, 'database-initialized')).toBe(2);
    await injectEvent(page, 'database-initialized', null, { firstLaunch: false, databaseOpen: true });
    await expect.poll(() => page.locator('#database').textContent()).toBe('The database is open and encrypted.');
    expect(await commandNames(page)).not.toContain('initialize_fresh_database');
    // Leaving the page releases its listener.
    await page.getByRole('link', { name: 'Settings' }).click();
    await expect.poll(() => listenerCount(page, 'database-initialized')).toBe(1);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('shows a failed creation and lets the user try again', async () => {
    const { page } = await openPage(shared.session, {
      bridge: { firstLaunch: true, replies: { initialize_fresh_database: { error: 'Failed to initialize database: disk full' } } },
    });
    await page.goto(url('/'));
    await page.click('#create');
    await expect
      .poll(() => page.locator('#database').textContent())
      .toBe('Could not create the database: Failed to initialize database: disk full');
    expect(await page.locator('#create').isEnabled()).toBe(true);
    await page.close();
  });

  it('warns about an unencrypted database above the page', async () => {
    const { page } = await openPage(shared.session, { bridge: { encrypted: false } });
    await page.goto(url('/'));
    await expect.poll(() => page.locator('#database').textContent()).toBe('The database is open, not encrypted.');
    const notice = page.getByRole('alert');
    await expect.poll(() => notice.textContent()).toContain('Local data is currently stored unencrypted');
    await page.close();
  });

  it('calls nothing outside the desktop shell', async () => {
    const { page, problems } = await openPage(shared.session, { bridge: false });
    await page.goto(url('/'));
    await expect.poll(() => page.locator('#database').textContent()).toContain('only inside the Pelko application');
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(problems.list).toEqual([]);
    await page.close();
  });
});

describe('onboarding gate', () => {
  it('shows the first-run guide until it is finished, then the main interface after a reload', async () => {
    const { page, problems } = await openPage(shared.session, { bridge: { firstLaunch: true, onboarding: 'not-started' } });
    await page.goto(url('/settings'));
    await expect.poll(() => page.locator('.onboarding-flow').count()).toBe(1);
    expect(await page.locator('aside').count()).toBe(0);
    // The guide creates the database on a first launch, then walks to the downloads.
    await expect.poll(() => commandNames(page)).toContain('initialize_fresh_database');
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByRole('button', { name: "Let's Go" }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await expect.poll(() => page.locator('aside').count()).toBe(1);
    expect(await page.locator('.onboarding-flow').count()).toBe(0);
    await expect.poll(() => page.locator('h1').first().textContent()).toBe('Settings');
    const saved = (await recordedCalls(page)).filter((c) => c.cmd === 'save_onboarding_status_cmd');
    // The calls of the document before the reload are gone with it; what was
    // stored is what the reloaded gate read.
    expect(saved).toEqual([]);
    const status = await page.evaluate(() =>
      (window as unknown as { __PELKO__: { invoke(cmd: string): Promise<unknown> } }).__PELKO__.invoke('get_onboarding_status'),
    );
    expect(status).toMatchObject({ completed: true, current_step: 4, version: '1.0' });
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('never shows the main interface before the guide', async () => {
    const { page } = await openPage(shared.session, { bridge: { onboarding: 'not-started' } });
    // Records whether the sidebar or a page heading was ever put into the document.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { seen: string[] }).seen = seen;
      new MutationObserver(() => {
        if (document.querySelector('aside, main:not(.onboarding-flow main)')) seen.push('main interface');
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(url('/'));
    await expect.poll(() => page.locator('.onboarding-flow').count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { seen: string[] }).seen)).toEqual([]);
    await page.close();
  });

  it('shows the guide when the status cannot be read', async () => {
    const { page } = await openPage(shared.session, { bridge: { onboarding: 'failing' } });
    await page.goto(url('/'));
    await expect.poll(() => page.locator('.onboarding-flow').count()).toBe(1);
    expect(await page.locator('aside').count()).toBe(0);
    await page.close();
  });

  it('keeps the guide and says so when finishing fails', async () => {
    const { page } = await openPage(shared.session, {
      bridge: { onboarding: 'not-started', replies: { complete_onboarding: { error: 'Failed to save completed onboarding status: disk full' } } },
    });
    await page.goto(url('/'));
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByRole('button', { name: "Let's Go" }).click();
    const finish = page.getByRole('button', { name: 'Continue' });
    await finish.click();
    await expect.poll(() => page.locator('[data-sonner-toast]').allTextContents()).toContain('Failed to complete setupPlease try again.');
    await expect.poll(() => finish.isEnabled()).toBe(true);
    expect(await page.locator('aside').count()).toBe(0);
    await page.close();
  });

  it('shows the main interface for a finished guide and asks once', async () => {
    const { page } = await openPage(shared.session);
    await page.goto(url('/'));
    await expect.poll(() => page.locator('#database').textContent()).toBe('The database is open and encrypted.');
    expect(await page.locator('aside').count()).toBe(1);
    // One read serves the gate and the guide's context; the product tour asks on its own before it offers itself.
    expect((await commandNames(page)).filter((n) => n === 'get_onboarding_status')).toHaveLength(2);
    expect(await page.locator('.onboarding-flow').count()).toBe(0);
    await page.close();
  });
});

describe('routes', () => {
  const cases: [string, string][] = [
    ['/', 'Welcome back'],
    ['/settings', 'Settings'],
    ['/settings/', 'Settings'],
    ['/settings.html', 'Settings'],
    ['/actions', 'Action Center'],
    ['/meeting-details?id=meeting-sample-0001', 'Failed to load meeting details'],
    ['/design', 'Pelko design system'],
    ['/design/hitl', 'HITL review controls'],
    ['/design/learning', 'Learning settings'],
    ['/design/report', 'Retail pilot — October rollout'],
    ['/design/speakers', 'Speakers and talk time'],
    ['/design/tour', 'Tour preview'],
    ['/notes/project-ideas', 'Project Ideas'],
  ];

  it.each(cases)('%s shows its page without errors', async (path, heading) => {
    const { page, problems } = await openPage(shared.session);
    await page.goto(url(path));
    await expect.poll(() => page.locator('h1').first().textContent()).toBe(heading);
    // The policy let the module script and the theme script run; the font arrived.
    // (Asked for here: a page that shows at once may draw before it asked for its font.)
    expect(await page.evaluate(() => document.fonts.load('16px "DM Sans"').then(() => document.fonts.check('16px "DM Sans"')))).toBe(true);
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('moves between pages without reloading the document', async () => {
    const { page, problems } = await openPage(shared.session);
    await page.goto(url('/'));
    await page.evaluate(() => ((window as unknown as { marker: number }).marker = 42));
    await page.getByRole('link', { name: 'Settings' }).click();
    await expect.poll(() => page.locator('h1').first().textContent()).toBe('Settings');
    expect(new URL(page.url()).pathname).toBe('/settings');
    await page.getByRole('link', { name: 'Action Center' }).click();
    await expect.poll(() => page.locator('h1').first().textContent()).toBe('Action Center');
    expect(await page.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(42);
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await expect.poll(() => page.getByTestId('app-version').textContent()).toBe('v1.1.0');
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it.each(['/notes/unknown-note', '/no/such/page', '/404.html'])('%s shows the not-found page', async (path) => {
    const { page, problems } = await openPage(shared.session);
    await page.goto(url(path));
    await expect.poll(() => page.getByTestId('not-found').textContent()).toContain('404');
    expect(await page.getByTestId('not-found').textContent()).toContain('This page could not be found.');
    expect(await page.title()).toBe('404: This page could not be found.');
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('the not-found page follows the theme the user chose, not only the system', async () => {
    const { page } = await openPage(shared.session, { colorScheme: 'light' });
    await page.goto(url('/no/such/page'));
    const notFound = page.getByTestId('not-found');
    await expect.poll(() => notFound.count()).toBe(1);
    // Chosen in another window of the application: nothing stored here for the next test.
    await page.evaluate(() => window.dispatchEvent(new StorageEvent('storage', { key: 'theme', newValue: 'dark' })));
    await expect.poll(() => notFound.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe('rgb(0, 0, 0)');
    expect(await notFound.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 255, 255)');
    await page.close();
  });
});

describe('sample notes', () => {
  it('action-items has its date, tags and priority sections but no time or attendees', async () => {
    const { page } = await openPage(shared.session);
    await page.goto(url('/notes/action-items'));
    const note = page.getByTestId('sample-note');
    await expect.poll(() => note.locator('h2').first().textContent()).toBe('Action Items');
    expect(await page.getByTestId('note-date').textContent()).toBe('2024-12-26');
    expect(await page.getByTestId('note-time').count()).toBe(0);
    expect(await page.getByTestId('note-attendees').count()).toBe(0);
    expect(await page.getByTestId('note-tag').allTextContents()).toEqual(['Tasks', 'Todo', 'Planning']);
    expect(await page.getByTestId('note-body').locator('h3').allTextContents()).toEqual([
      'High Priority',
      'Medium Priority',
      'Low Priority',
    ]);
    // Headings stand out from the text, and open to-dos show an empty box
    // in place of a literal "[ ]".
    const body = page.getByTestId('note-body');
    const size = (selector: string) => body.locator(selector).first().evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    expect(await size('h2')).toBeGreaterThan(await size('h3'));
    expect(await size('h3')).toBeGreaterThan(await size('li'));
    const items = body.locator('li');
    expect(await items.count()).toBe(9);
    expect(await body.locator('li[data-todo=open] .note-todo-box').count()).toBe(9);
    const box = await body.locator('.note-todo-box').first().boundingBox();
    expect(box!.width).toBeGreaterThan(8);
    expect((await items.allInnerTexts()).some((t) => t.includes('[ ]'))).toBe(false);
    await page.close();
  });

  it('product-review numbers its discussion points as lines and lists its action items', async () => {
    const { page } = await openPage(shared.session);
    await page.goto(url('/notes/product-review'));
    const body = page.getByTestId('note-body');
    await expect.poll(() => body.locator('h2').first().textContent()).toBe('Product Review Meeting');
    expect(await page.getByTestId('note-time').textContent()).toBe('2:00 PM - 3:00 PM');
    expect((await page.getByTestId('note-attendees').textContent())!.split(', ')).toHaveLength(3);
    const lines = await body.locator('p').allTextContents();
    expect(lines.filter((t) => /^\d\. /.test(t))).toHaveLength(3);
    expect(await body.locator('ol, ul').count()).toBe(0);
    expect(await body.locator('li').allTextContents()).toHaveLength(3);
    await page.close();
  });
});

describe('theme', () => {
  it('is dark before the application script runs when the system is dark', async () => {
    const { page, problems } = await openPage(shared.session, { colorScheme: 'dark' });
    // Hold the module script back: only the inline start-up script can theme the page.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route('**/assets/*.js', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(url('/settings'), { waitUntil: 'commit' });
    await page.waitForSelector('#root', { state: 'attached' });
    expect(await htmlClass(page)).toBe('dark');
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe('dark');
    expect(await page.evaluate(() => document.getElementById('root')!.childElementCount)).toBe(0);
    release();
    const system = page.getByRole('radio', { name: 'System' });
    await expect.poll(() => system.getAttribute('aria-checked')).toBe('true');
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(9, 14, 26)');
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('keeps the chosen theme over the system preference, across reloads', async () => {
    const { page } = await openPage(shared.session, { colorScheme: 'dark' });
    await page.goto(url('/settings'));
    await page.getByRole('radio', { name: 'Light' }).click();
    await expect.poll(() => htmlClass(page)).toBe('light');
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('light');
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(255, 255, 255)');
    await page.reload({ waitUntil: 'domcontentloaded' });
    expect(await htmlClass(page)).toBe('light');
    // While "light" is chosen, a change of the system preference changes nothing.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await htmlClass(page)).toBe('light');
    await page.getByRole('radio', { name: 'System' }).click();
    await expect.poll(() => htmlClass(page)).toBe('dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(() => htmlClass(page)).toBe('light');
    await page.evaluate(() => localStorage.removeItem('theme'));
    await page.close();
  });
});

describe('tooltips on the first screen', () => {
  // Home's record button is a tooltip's trigger (with the trigger's data-state)
  // only once the tooltips have loaded, on the first pointing or focus.
  const startButton = (page: Page) => page.getByRole('button', { name: 'Start recording', exact: true });
  const tooltip = (page: Page) => page.getByRole('tooltip');

  it('load when a control is first pointed at, and show', async () => {
    const { page, problems } = await openPage(shared.session);
    await page.goto(url('/'));
    await expect.poll(() => startButton(page).count()).toBe(1);
    expect(await startButton(page).getAttribute('data-state')).toBeNull();
    await startButton(page).hover();
    await expect.poll(() => startButton(page).getAttribute('data-state')).not.toBeNull();
    // The pointer moves on the control, as a person's does.
    await expect
      .poll(
        async () => {
          const box = (await startButton(page).boundingBox())!;
          await page.mouse.move(box.x + box.width / 2 + 1, box.y + box.height / 2);
          await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
          return tooltip(page).textContent();
        },
        { timeout: scaled(10_000) },
      )
      .toBe('Start recording');
    expect(problems.list).toEqual([]);
    await page.close();
  });

  it('load when a control is first focused, which keeps its focus and shows its tooltip', async () => {
    const { page, problems } = await openPage(shared.session);
    await page.goto(url('/'));
    await expect.poll(() => startButton(page).count()).toBe(1);
    await startButton(page).focus();
    await expect.poll(() => startButton(page).getAttribute('data-state'), { timeout: scaled(10_000) }).not.toBeNull();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Start recording');
    await expect.poll(() => tooltip(page).textContent(), { timeout: scaled(10_000) }).toBe('Start recording');
    expect(problems.list).toEqual([]);
    await page.close();
  });
});

describe('the theme handed to the back end', () => {
  it('is the resolved theme, once after the start and at once on every change', async () => {
    const { page, problems } = await openPage(shared.session, { colorScheme: 'dark' });
    const handedOver = async () =>
      (await recordedCalls(page)).filter((c) => c.cmd === 'save_interface_theme').map((c) => c.args.theme);
    await page.goto(url('/settings'));
    await expect.poll(handedOver, { timeout: scaled(10_000) }).toEqual(['dark']);
    await page.getByRole('radio', { name: 'Light' }).click();
    await expect.poll(handedOver).toEqual(['dark', 'light']);
    // "System" hands over what it resolves to, and a change of the system's preference too.
    await page.getByRole('radio', { name: 'System' }).click();
    await expect.poll(handedOver).toEqual(['dark', 'light', 'dark']);
    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(handedOver).toEqual(['dark', 'light', 'dark', 'light']);
    await page.evaluate(() => localStorage.removeItem('theme'));
    expect(problems.list).toEqual([]);
    await page.close();
  });
});

describe('theme across documents', () => {
  it('takes over a choice made in another window of the application', async () => {
    const a = await openPage(shared.session, { colorScheme: 'light' });
    const b = await openPage(shared.session, { colorScheme: 'light' });
    await a.page.goto(url('/settings'));
    await b.page.goto(url('/'));
    await expect.poll(() => htmlClass(b.page)).toBe('light');
    await a.page.getByRole('radio', { name: 'Dark' }).click();
    await expect.poll(() => htmlClass(b.page)).toBe('dark');
    // An emptied key falls back to following the system.
    await a.page.evaluate(() => localStorage.removeItem('theme'));
    await expect.poll(() => htmlClass(b.page)).toBe('light');
    await a.page.close();
    await b.page.close();
  });
});

describe('the policy', () => {
  it('refuses an inline script without a hash and a connection to a provider', async () => {
    const { page, problems } = await openPage(shared.session);
    await page.goto(url('/'));
    await expect.poll(() => page.locator('h1').first().textContent()).toBe('Welcome back');
    const ran = await page.evaluate(async () => {
      (window as unknown as { injected?: boolean }).injected = false;
      const s = document.createElement('script');
      s.textContent = 'window.injected = true';
      document.head.appendChild(s);
      const fetched = await fetch('https://api.openai.com/v1/models').then(
        () => 'fetched',
        () => 'refused',
      );
      return { injected: (window as unknown as { injected: boolean }).injected, fetched };
    });
    expect(ran).toEqual({ injected: false, fetched: 'refused' });
    await expect.poll(() => problems.list.filter((p) => p.startsWith('console: policy violation')).length).toBe(2);
    await page.close();
  });
});

describe('the contract with the back end', () => {
  // The fake bridge knows only the names the back end's dispatch table and the
  // window's access list hold, so a page calling a name the back end does not
  // have fails here as it would in the application, replies or not.
  it('refuses a command the back end does not have and one outside the window', async () => {
    const { page } = await openPage(shared.session, {
      bridge: { replies: { get_meeting_summary_v2: { ok: 'invented' }, 'plugin:window|close': { ok: null } } },
    });
    await page.goto(url('/'));
    await expect.poll(() => page.locator('h1').first().textContent()).toBe('Welcome back');
    const call = (cmd: string) =>
      page.evaluate(
        (name) =>
          (window as unknown as { __PELKO__: { invoke(cmd: string): Promise<unknown> } }).__PELKO__.invoke(name).then(
            (value) => ({ value }),
            (error) => ({ error: String(error) }),
          ),
        cmd,
      );
    expect(await call('get_meeting_summary_v2')).toEqual({ error: 'Command get_meeting_summary_v2 not found' });
    expect(await call('plugin:window|close')).toEqual({ error: 'Command plugin:window|close not allowed by ACL' });
    expect(await call('check_first_launch')).toEqual({ value: false });
    await page.close();
  });
});
