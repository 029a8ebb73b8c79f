// The learned-rules panel on the General tab of Settings, as a person uses it:
// where it stands, the command each control sends, the tooltips, the evidence
// and rewording by keyboard, and a panel that could not load.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openPage, recordedCalls, sharedBrowser } from './browser';
import type { FakeBridgeOptions } from './fake-bridge';

const shared = sharedBrowser({ closePages: true });

async function openGeneral(bridge: FakeBridgeOptions = {}) {
  const opened = await openPage(shared.session, { bridge });
  await opened.page.goto(`${shared.server.origin}/settings?tab=general`);
  await expect.poll(() => opened.page.getByRole('heading', { name: 'What Pelko has learned' }).count()).toBe(1);
  return opened;
}

const argsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const panel = (page: Page) => page.getByTestId('learned-rules-panel');

const RULES = [
  { id: 'r1', scope: 'section:Decisions', kind: 'style', rule_text: 'Start decisions with the verb', status: 'proposed', origin: 'mined_deterministic', support_count: 1 },
  { id: 'r2', scope: 'global', kind: 'free_form', rule_text: 'Say takip, not aksiyon', status: 'active', origin: 'user_authored', support_count: 0 },
  { id: 'r3', scope: 'template:standup', kind: 'style', rule_text: 'Keep bullets short', status: 'dismissed', origin: 'mined_llm', support_count: 5 },
];
const STATS = {
  corrections_recorded: 12,
  rules_active: 1,
  rules_proposed: 1,
  burden: {
    overall: { reviewed: 45, accepted_as_written: 30, mean_burden: 0.3 },
    recent: { reviewed: 20, accepted_as_written: 17, mean_burden: 0.1 },
    earlier: { reviewed: 20, accepted_as_written: 9, mean_burden: 0.5 },
  },
};
const WITH_RULES: FakeBridgeOptions = {
  replies: {
    api_list_learned_rules: { ok: RULES },
    api_get_learning_stats: { ok: STATS },
    api_activate_learned_rule: { ok: true },
    api_edit_learned_rule: { ok: true },
    api_get_rule_evidence: {
      ok: {
        events: [
          { id: 'e1', meeting_id: 'm1', action: 'edit', original_text: 'The team decided to wait', final_text: 'Wait for the audit', reason: null, created_at: '2026-12-01 10:00:00' },
          { id: 'e2', meeting_id: 'm1', action: 'reject', original_text: 'Weather chat', final_text: null, reason: 'Off topic', created_at: '2026-12-01 10:01:00' },
        ],
        missing_count: 2,
      },
    },
  },
};

describe('the learned rules panel in Settings', () => {
  it('stands between the redaction pane and the analytics pane; a fresh workspace learns and writes rules', async () => {
    const { page, problems } = await openGeneral({ replies: { api_create_learned_rule: { ok: 'rule-new' } } });
    const h2 = await page.locator('h2').allTextContents();
    const at = (t: string) => h2.indexOf(t);
    expect(at('Sensitive Data Redaction')).toBeGreaterThanOrEqual(0);
    expect(at('What Pelko has learned')).toBe(at('Sensitive Data Redaction') + 1);
    expect(at('What Pelko has learned')).toBeLessThan(h2.length - 1);

    await expect.poll(() => panel(page).getByText('Nothing to measure yet', { exact: false }).isVisible()).toBe(true);
    expect(await panel(page).getByRole('heading', { level: 3 }).allTextContents()).toEqual(['Rules in use (0)']);

    await page.getByRole('switch', { name: 'Let the model look for patterns' }).click();
    await expect
      .poll(() => argsOf(page, 'api_set_learning_config'))
      .toEqual([{ config: { enabled: true, autoActivate: true, autoActivateMinSupport: 3, llmMinerEnabled: true } }]);

    const field = page.getByRole('textbox', { name: 'Write your own rule' });
    await field.fill('  Call follow-ups takip  ');
    await field.press('Enter');
    await expect.poll(() => argsOf(page, 'api_create_learned_rule')).toEqual([{ ruleText: 'Call follow-ups takip' }]);
    await expect.poll(() => field.inputValue()).toBe('');
    await expect.poll(async () => (await argsOf(page, 'api_list_learned_rules')).length).toBe(2);

    await page.getByRole('switch', { name: 'Learn from my corrections' }).click();
    await expect.poll(() => field.isDisabled()).toBe(true);
    expect(await page.getByRole('switch', { name: 'Use new rules automatically' }).isDisabled()).toBe(true);
    expect(problems.list).toEqual([]);
  });

  it('shows the rules by group, uses one, explains one, and rewords one by keyboard', async () => {
    const { page, problems } = await openGeneral(WITH_RULES);
    await expect
      .poll(() => panel(page).getByRole('heading', { level: 3 }).allTextContents())
      .toEqual(['Pelko noticed something (1)', 'Rules in use (1)', 'Refused (1)']);
    expect(await panel(page).getByTestId('learning-score').locator('p').allTextContents()).toEqual([
      "You've reviewed 45 points and taken 67% of them exactly as Pelko wrote them.",
      'Your last 20: 85% kept as written. The 20 before those: 45%.',
      '1 rule is in force, learned from 12 corrections.',
    ]);
    const proposed = page.getByRole('group', { name: 'Start decisions with the verb' });
    expect(await proposed.getByText('Section: Decisions · Learned from your corrections · seen 1×').isVisible()).toBe(true);

    await proposed.getByRole('button', { name: 'No thanks' }).hover();
    await expect.poll(() => page.getByRole('tooltip').textContent()).toBe("Stop using this, and don't suggest it again");

    await proposed.getByRole('button', { name: 'Use it' }).click();
    await expect.poll(() => argsOf(page, 'api_activate_learned_rule')).toEqual([{ ruleId: 'r1' }]);
    await expect.poll(async () => (await argsOf(page, 'api_get_learning_stats')).length).toBe(2);

    const refused = page.getByRole('group', { name: 'Keep bullets short' });
    await refused.getByRole('button', { name: 'Why Pelko thinks this' }).click();
    await expect.poll(() => argsOf(page, 'api_get_rule_evidence')).toEqual([{ ruleId: 'r3' }]);
    await expect.poll(() => refused.getByText('You rejected: Weather chat').isVisible()).toBe(true);
    expect(await refused.getByText('Because: Off topic').isVisible()).toBe(true);
    expect(await refused.getByText('The team decided to wait → Wait for the audit').isVisible()).toBe(true);
    expect(
      await refused.getByText('2 corrections behind this rule have been erased with their meeting.', { exact: false }).isVisible(),
    ).toBe(true);

    const own = page.getByRole('group', { name: 'Say takip, not aksiyon' });
    await own.getByRole('button', { name: 'Edit rule' }).focus();
    await page.keyboard.press('Enter');
    const text = own.getByRole('textbox', { name: 'Rule text' });
    await expect.poll(() => text.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('End');
    await page.keyboard.type(' in every summary');
    await page.keyboard.press('Enter');
    await expect
      .poll(() => argsOf(page, 'api_edit_learned_rule'))
      .toEqual([{ ruleId: 'r2', ruleText: 'Say takip, not aksiyon in every summary' }]);
    await expect.poll(() => text.count()).toBe(0);
    expect(problems.list).toEqual([]);
  });

  it('when the learning settings cannot be read, shows only the note and leaves the other panes working', async () => {
    const { page, problems } = await openGeneral({ replies: { api_get_learning_config: { error: 'Failed to get the learning configuration: locked' } } });
    await expect
      .poll(() => panel(page).getByRole('alert').textContent())
      .toBe('Learning settings could not be loaded. Your other preferences are unaffected — close and reopen Settings to try again.');
    expect(await panel(page).getByRole('switch').count()).toBe(0);
    expect(await panel(page).getByRole('textbox').count()).toBe(0);
    expect(await page.getByRole('switch', { name: 'Redact sensitive content' }).isVisible()).toBe(true);
    expect(problems.list).toEqual([]);
  });
});
