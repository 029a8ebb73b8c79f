// The learned-rules panel: the words around the back end's tokens and numbers,
// the command each service method sends, and the panel's flows against an
// in-memory stand-in for the learning commands.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountEachTest } from './mount';
import { LearnedRulesPanel } from '../../src/components/learning/LearnedRulesPanel';
import {
  erasedEvidenceNote,
  originLabel,
  ruleDetails,
  scopeLabel,
  scoreSentences,
} from '../../src/logic/learnedRulesText';
import {
  LearnedRulesService,
  mineLearnedRules,
  type BurdenWindow,
  type LearnedRule,
  type LearnedRulesServiceApi,
  type LearningConfig,
  type LearningStats,
  type RuleEvidence,
} from '../../src/services/learning';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('the words around a rule', () => {
  it.each([
    ['global', 'Every summary'],
    ['template:standup', 'Template: standup'],
    ['section:Next steps: owners', 'Section: Next steps: owners'], // everything after the first colon
    ['template:', 'Template: '],
    ['meeting:42', 'meeting:42'],
    ['odd', 'odd'],
  ])('scope %j reads %j', (scope, label) => {
    expect(scopeLabel(scope)).toBe(label);
  });

  it.each([
    ['mined_deterministic', 'Learned from your corrections'],
    ['mined_llm', 'Suggested by the model'],
    ['user_authored', 'Written by you'],
    ['toString', 'toString'],
  ])('origin %j reads %j', (origin, label) => {
    expect(originLabel(origin)).toBe(label);
  });

  it.each([
    [{ scope: 'global', origin: 'mined_deterministic', support_count: 1 }, 'Every summary · Learned from your corrections · seen 1×'],
    [{ scope: 'section:Risks', origin: 'mined_llm', support_count: 4 }, 'Section: Risks · Suggested by the model · seen 4×'],
    [{ scope: 'global', origin: 'user_authored', support_count: 0 }, 'Every summary · Written by you'],
  ] as const)('details of %j', (rule, line) => {
    expect(ruleDetails(rule)).toBe(line);
  });
});

const win = (reviewed: number, accepted_as_written: number): BurdenWindow => ({ reviewed, accepted_as_written, mean_burden: 0.2 });
const statsOf = (
  overall: BurdenWindow,
  rules_active = 2,
  corrections_recorded = 5,
  recent: BurdenWindow | null = null,
  earlier: BurdenWindow | null = null,
): LearningStats => ({ corrections_recorded, rules_active, rules_proposed: 1, burden: { overall, recent, earlier } });

describe('the score', () => {
  it.each([
    [
      'nothing reviewed',
      statsOf(win(0, 0), 3, 9),
      ['Nothing to measure yet — review a summary and Pelko starts keeping score of how much you had to change.'],
    ],
    [
      'one point, one rule, one correction',
      statsOf(win(1, 1), 1, 1),
      ["You've reviewed 1 point and taken 100% of them exactly as Pelko wrote them.", '1 rule is in force, learned from 1 correction.'],
    ],
    [
      'rounded to a whole percentage, no windows',
      statsOf(win(3, 2), 0, 0),
      ["You've reviewed 3 points and taken 67% of them exactly as Pelko wrote them.", '0 rules are in force, learned from 0 corrections.'],
    ],
    [
      'with the recent and the earlier window',
      statsOf(win(45, 30), 2, 12, win(20, 17), win(20, 9)),
      [
        "You've reviewed 45 points and taken 67% of them exactly as Pelko wrote them.",
        'Your last 20: 85% kept as written. The 20 before those: 45%.',
        '2 rules are in force, learned from 12 corrections.',
      ],
    ],
    [
      'only one window present',
      statsOf(win(8, 1), 2, 3, win(20, 10), null),
      ["You've reviewed 8 points and taken 13% of them exactly as Pelko wrote them.", '2 rules are in force, learned from 3 corrections.'],
    ],
  ])('%s', (_name, stats, sentences) => {
    expect(scoreSentences(stats)).toEqual(sentences);
  });

  it.each([
    [0, null],
    [1, '1 correction behind this rule has been erased with its meeting. The rule itself carries no meeting text, so it stays until you remove it.'],
    [3, '3 corrections behind this rule have been erased with their meeting. The rule itself carries no meeting text, so it stays until you remove it.'],
  ])('%i erased corrections read %j', (missing, note) => {
    expect(erasedEvidenceNote(missing)).toBe(note);
  });
});

describe('the learning commands', () => {
  let sent: { cmd: string; args: Record<string, unknown> }[];
  beforeEach(() => {
    sent = [];
    window.__PELKO__ = {
      invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
        sent.push({ cmd, args });
        return null;
      },
      listen: async () => () => {},
      emit: async () => {},
      mediaUrl: () => null,
    };
  });
  afterEach(() => {
    delete window.__PELKO__;
  });

  const config: LearningConfig = { enabled: true, autoActivate: false, autoActivateMinSupport: 3, llmMinerEnabled: false };
  it.each([
    ['listRules', () => LearnedRulesService.listRules(), 'api_list_learned_rules', {}],
    ['getStats', () => LearnedRulesService.getStats(), 'api_get_learning_stats', {}],
    ['createRule without a scope', () => LearnedRulesService.createRule('Say "takip"'), 'api_create_learned_rule', { ruleText: 'Say "takip"' }],
    ['createRule with a scope', () => LearnedRulesService.createRule('x', 'section:Risks'), 'api_create_learned_rule', { ruleText: 'x', scope: 'section:Risks' }],
    ['activateRule', () => LearnedRulesService.activateRule('r1'), 'api_activate_learned_rule', { ruleId: 'r1' }],
    ['dismissRule', () => LearnedRulesService.dismissRule('r1'), 'api_dismiss_learned_rule', { ruleId: 'r1' }],
    ['editRule', () => LearnedRulesService.editRule('r1', ' new '), 'api_edit_learned_rule', { ruleId: 'r1', ruleText: ' new ' }],
    ['deleteRule', () => LearnedRulesService.deleteRule('r1'), 'api_delete_learned_rule', { ruleId: 'r1' }],
    ['getRuleEvidence', () => LearnedRulesService.getRuleEvidence('r1'), 'api_get_rule_evidence', { ruleId: 'r1' }],
    ['getConfig', () => LearnedRulesService.getConfig(), 'api_get_learning_config', {}],
    ['setConfig', () => LearnedRulesService.setConfig(config), 'api_set_learning_config', { config }],
    ['mineLearnedRules', () => mineLearnedRules(), 'api_mine_learned_rules', {}],
  ] as const)('%s sends %s', async (_name, call, cmd, args) => {
    await call();
    expect(sent).toEqual([{ cmd, args }]);
  });
});

// --- The panel -----------------------------------------------------------------

interface Pending<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}
function pending<T>(): Pending<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const rule = (id: string, status: LearnedRule['status'], rule_text: string, extra: Partial<LearnedRule> = {}): LearnedRule => ({
  id,
  scope: 'global',
  kind: 'terminology',
  rule_text,
  status,
  origin: 'mined_deterministic',
  support_count: 2,
  ...extra,
});

/** The learning commands over an in-memory list, with calls that can be made to fail or to wait. */
function fakeService(initial: LearnedRule[], startConfig: Partial<LearningConfig> = {}) {
  const state = {
    rules: initial.map((r) => ({ ...r })),
    config: { enabled: true, autoActivate: true, autoActivateMinSupport: 3, llmMinerEnabled: false, ...startConfig } as LearningConfig,
    evidence: {} as Record<string, RuleEvidence>,
    fail: new Set<keyof LearnedRulesServiceApi>(),
    /** Calls that wait until the test lets them go. */
    hold: new Map<keyof LearnedRulesServiceApi, Pending<void>>(),
  };
  const gate = async (name: keyof LearnedRulesServiceApi) => {
    const held = state.hold.get(name);
    if (held) await held.promise;
    if (state.fail.has(name)) throw `${name} failed`;
  };
  const setStatus = (id: string, status: LearnedRule['status']) => {
    const found = state.rules.find((r) => r.id === id);
    if (!found) return false;
    found.status = status;
    return true;
  };
  const service = {
    listRules: vi.fn(async () => (await gate('listRules'), state.rules.map((r) => ({ ...r })))),
    getStats: vi.fn(async () => {
      await gate('getStats');
      const active = state.rules.filter((r) => r.status === 'active').length;
      return statsOf(win(4, 3), active, 7);
    }),
    createRule: vi.fn(async (ruleText: string, scope?: string) => {
      await gate('createRule');
      const id = `new-${state.rules.length}`;
      state.rules.push(rule(id, 'active', ruleText, { scope: scope ?? 'global', origin: 'user_authored', support_count: 0 }));
      return id;
    }),
    activateRule: vi.fn(async (id: string) => (await gate('activateRule'), setStatus(id, 'active'))),
    dismissRule: vi.fn(async (id: string) => (await gate('dismissRule'), setStatus(id, 'dismissed'))),
    editRule: vi.fn(async (id: string, text: string) => {
      await gate('editRule');
      const found = state.rules.find((r) => r.id === id);
      if (!found || text === 'refused') return false;
      found.rule_text = text;
      return true;
    }),
    deleteRule: vi.fn(async (id: string) => {
      await gate('deleteRule');
      const before = state.rules.length;
      state.rules = state.rules.filter((r) => r.id !== id);
      return state.rules.length < before;
    }),
    getRuleEvidence: vi.fn(async (id: string) => (await gate('getRuleEvidence'), state.evidence[id] ?? { events: [], missing_count: 0 })),
    getConfig: vi.fn(async () => (await gate('getConfig'), { ...state.config })),
    setConfig: vi.fn(async (config: LearningConfig) => {
      await gate('setConfig');
      state.config = { ...config };
      return null;
    }),
  } satisfies LearnedRulesServiceApi;
  return { service, state };
}

const view = mountEachTest();

const mount = (service: LearnedRulesServiceApi) => act(async () => view.root.render(<LearnedRulesPanel service={service} />));
const flush = () => act(async () => {});

const text = () => view.host.textContent ?? '';
const headings = () => [...view.host.querySelectorAll('h3')].map((h) => h.textContent);
const switchNamed = (title: string) => {
  const label = [...view.host.querySelectorAll('p')].find((p) => p.textContent === title)!;
  return view.host.querySelector<HTMLButtonElement>(`[role="switch"][aria-labelledby="${label.id}"]`)!;
};
const card = (ruleText: string) => view.host.querySelector<HTMLElement>(`[role="group"][aria-label="${ruleText}"]`);
const groupOf = (ruleText: string) => card(ruleText)?.closest('section')?.querySelector('h3')?.textContent ?? null;
const button = (scope: ParentNode, name: string) =>
  [...scope.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent === name)!;
const click = (el: HTMLElement) => act(async () => el.click());
const newRuleField = () => view.host.querySelector<HTMLInputElement>('input[aria-label="Write your own rule"]')!;

async function type(field: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const press = (el: HTMLElement, key: string) =>
  act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  });

const RULES = [
  rule('r1', 'active', 'Call follow-ups takip'),
  rule('r2', 'proposed', 'Drop the small talk', { scope: 'section:Notes', support_count: 1 }),
  rule('r3', 'dismissed', 'Use first names', { origin: 'mined_llm' }),
  rule('r4', 'proposed', 'Put owners first', { scope: 'template:standup' }),
  rule('r5', 'active', 'Say aksiyon', { origin: 'user_authored', support_count: 0 }),
];

describe('the learned rules panel', () => {
  it('shows a spinner until the three reads are in, then the score, the switches and the groups in list order', async () => {
    const { service, state } = fakeService(RULES);
    const held = pending<void>();
    state.hold.set('getStats', held);
    await mount(service);
    expect(view.host.querySelector('[role="status"]')?.textContent).toBe('Loading...');
    expect(service.getConfig).toHaveBeenCalledTimes(1);
    expect(service.listRules).toHaveBeenCalledTimes(1);
    await act(async () => held.resolve());

    expect(view.host.querySelector('h2')?.textContent).toBe('What Pelko has learned');
    expect(view.host.querySelector('[data-testid="learning-score"]')?.textContent).toContain(
      "You've reviewed 4 points and taken 75% of them exactly as Pelko wrote them.",
    );
    expect(headings()).toEqual(['Pelko noticed something (2)', 'Rules in use (2)', 'Refused (1)']);
    const order = [...view.host.querySelectorAll('[role="group"]')].map((g) => g.getAttribute('aria-label'));
    expect(order).toEqual(['Drop the small talk', 'Put owners first', 'Call follow-ups takip', 'Say aksiyon', 'Use first names']);
    expect(text()).toContain("Pelko won't suggest these again.");
    expect(text()).toContain(
      'After the same correction 3 times, start following it without asking. Summaries still need your approval either way, and every rule shows up here.',
    );

    expect(card('Drop the small talk')!.textContent).toContain('Section: Notes · Learned from your corrections · seen 1×');
    expect(card('Say aksiyon')!.textContent).toContain('Every summary · Written by you');
    expect(card('Say aksiyon')!.textContent).not.toContain('seen');
    expect(card('Use first names')!.querySelector('p')!.className).toContain('line-through');

    const buttonsOf = (t: string) =>
      [...card(t)!.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent);
    expect(buttonsOf('Drop the small talk')).toEqual(['Use it', 'No thanks', 'Edit rule', 'Delete rule', 'Why Pelko thinks this']);
    expect(buttonsOf('Call follow-ups takip')).toEqual(['Turn off', 'Edit rule', 'Delete rule', 'Why Pelko thinks this']);
    expect(buttonsOf('Use first names')).toEqual(['Turn on', 'Edit rule', 'Delete rule', 'Why Pelko thinks this']);
  });

  it('shows only the amber note when any read fails', async () => {
    const { service, state } = fakeService(RULES);
    state.fail.add('getStats');
    await mount(service);
    expect(view.host.querySelector('[role="alert"]')?.textContent).toBe(
      'Learning settings could not be loaded. Your other preferences are unaffected — close and reopen Settings to try again.',
    );
    expect(view.host.querySelector('[role="switch"]')).toBeNull();
    expect(view.host.querySelector('[role="group"]')).toBeNull();
    expect(newRuleField()).toBeNull();
  });

  it('with no rules: no proposed or refused groups, the empty note, and no "seen" parts', async () => {
    const { service } = fakeService([]);
    await mount(service);
    expect(headings()).toEqual(['Rules in use (0)']);
    expect(text()).toContain(
      'Nothing yet. Keep reviewing summaries and Pelko will start spotting what you change — or write a rule yourself below.',
    );
  });

  it('sends the whole configuration on a switch change and springs back when refused', async () => {
    const { service, state } = fakeService(RULES, { autoActivate: false });
    await mount(service);
    await click(switchNamed('Use new rules automatically'));
    expect(service.setConfig).toHaveBeenLastCalledWith({
      enabled: true,
      autoActivate: true,
      autoActivateMinSupport: 3,
      llmMinerEnabled: false,
    });
    expect(switchNamed('Use new rules automatically').getAttribute('aria-checked')).toBe('true');

    state.fail.add('setConfig');
    const held = pending<void>();
    state.hold.set('setConfig', held);
    await click(switchNamed('Let the model look for patterns'));
    expect(switchNamed('Let the model look for patterns').getAttribute('aria-checked')).toBe('true'); // shown at once
    await act(async () => held.resolve());
    expect(switchNamed('Let the model look for patterns').getAttribute('aria-checked')).toBe('false');
    expect(view.host.querySelector('[role="alert"]')).toBeNull();
  });

  it('with learning off, locks the dependent switches and the new-rule field but not the rules', async () => {
    const { service } = fakeService(RULES);
    await mount(service);
    await click(switchNamed('Learn from my corrections'));
    expect(service.setConfig).toHaveBeenLastCalledWith(expect.objectContaining({ enabled: false }));
    expect(switchNamed('Use new rules automatically').disabled).toBe(true);
    expect(switchNamed('Let the model look for patterns').disabled).toBe(true);
    expect(newRuleField().disabled).toBe(true);
    expect(button(view.host, 'Add').disabled).toBe(true);

    await click(button(card('Drop the small talk')!, 'Use it'));
    expect(service.activateRule).toHaveBeenCalledWith('r2');
    expect(groupOf('Drop the small talk')).toBe('Rules in use (3)');
  });

  it.each([
    ['Use it', 'Drop the small talk', 'activateRule', 'Rules in use (3)'],
    ['No thanks', 'Drop the small talk', 'dismissRule', 'Refused (2)'],
    ['Turn off', 'Call follow-ups takip', 'dismissRule', 'Refused (2)'],
    ['Turn on', 'Use first names', 'activateRule', 'Rules in use (3)'],
    ['Delete rule', 'Use first names', 'deleteRule', null],
    ['Delete rule', 'Drop the small talk', 'deleteRule', null],
  ] as const)('%s on %j calls %s and reloads (then in %j)', async (name, ruleText, method, group) => {
    const { service } = fakeService(RULES);
    await mount(service);
    const id = RULES.find((r) => r.rule_text === ruleText)!.id;
    await click(button(card(ruleText)!, name));
    expect(service[method]).toHaveBeenCalledWith(id);
    expect(service.listRules).toHaveBeenCalledTimes(2);
    expect(service.getStats).toHaveBeenCalledTimes(2);
    expect(groupOf(ruleText)).toBe(group);
  });

  it('marks one rule busy at a time and swallows a failed action', async () => {
    const { service, state } = fakeService(RULES);
    await mount(service);
    const first = pending<void>();
    state.hold.set('dismissRule', first);
    state.fail.add('dismissRule');
    await click(button(card('Call follow-ups takip')!, 'Turn off'));
    const enabled = (t: string) => [...card(t)!.querySelectorAll('button')].filter((b) => !b.disabled).length;
    expect(enabled('Call follow-ups takip')).toBe(0);
    expect(card('Call follow-ups takip')!.getAttribute('aria-busy')).toBe('true');

    const second = pending<void>();
    state.hold.set('activateRule', second);
    await click(button(card('Use first names')!, 'Turn on'));
    expect(enabled('Call follow-ups takip')).toBe(4); // the mark moved
    expect(enabled('Use first names')).toBe(0);

    await act(async () => first.resolve()); // ends with a failure: nothing shown, the mark cleared
    expect(enabled('Use first names')).toBe(4);
    expect(groupOf('Call follow-ups takip')).toBe('Rules in use (2)');
    expect(view.host.querySelector('[role="alert"]')).toBeNull();
    await act(async () => second.resolve());
    expect(groupOf('Use first names')).toBe('Rules in use (3)');
  });

  it('rewords a rule: Enter saves, a refusal keeps editing, Escape puts the text back', async () => {
    const { service, state } = fakeService(RULES);
    await mount(service);
    const field = () => view.host.querySelector<HTMLInputElement>('input[aria-label="Rule text"]');
    await click(button(card('Say aksiyon')!, 'Edit rule'));
    expect(field()!.value).toBe('Say aksiyon');
    expect(document.activeElement).toBe(field());

    await type(field()!, 'refused');
    await press(field()!, 'Enter');
    expect(service.editRule).toHaveBeenLastCalledWith('r5', 'refused');
    expect(field()).not.toBeNull(); // still editing
    expect(service.listRules).toHaveBeenCalledTimes(1);

    await press(field()!, 'Escape');
    expect(field()).toBeNull();
    expect(card('Say aksiyon')).not.toBeNull();

    await click(button(card('Say aksiyon')!, 'Edit rule'));
    expect(field()!.value).toBe('Say aksiyon');
    await type(field()!, '  Say takip ');
    const held = pending<void>();
    state.hold.set('editRule', held);
    await click(button(view.host, 'Save rule'));
    expect(button(view.host, 'Save rule').disabled).toBe(true);
    expect(button(view.host, 'Cancel edit').disabled).toBe(true);
    expect(service.editRule).toHaveBeenLastCalledWith('r5', '  Say takip '); // as typed
    await act(async () => held.resolve());
    expect(field()).toBeNull();
    expect(service.listRules).toHaveBeenCalledTimes(2);
    expect(card('  Say takip ')).not.toBeNull();
  });

  it('writes a rule of the user\'s own: trimmed, without a scope; a failure keeps the text', async () => {
    const { service, state } = fakeService([]);
    await mount(service);
    expect(button(view.host, 'Add').disabled).toBe(true);
    await type(newRuleField(), '   ');
    expect(button(view.host, 'Add').disabled).toBe(true);

    await type(newRuleField(), '  Call follow-ups takip  ');
    state.fail.add('createRule');
    await act(async () => newRuleField().form!.requestSubmit()); // Enter in the field

    expect(service.createRule).toHaveBeenLastCalledWith('Call follow-ups takip');
    expect(newRuleField().value).toBe('  Call follow-ups takip  ');
    expect(view.host.querySelector('[role="alert"]')).toBeNull();

    state.fail.delete('createRule');
    const held = pending<void>();
    state.hold.set('createRule', held);
    await click(button(view.host, 'Add'));
    expect(newRuleField().disabled).toBe(true);
    expect(button(view.host, 'Add').disabled).toBe(true);
    await act(async () => held.resolve());
    expect(service.createRule.mock.calls.at(-1)).toEqual(['Call follow-ups takip']);
    expect(newRuleField().value).toBe('');
    expect(newRuleField().disabled).toBe(false);
    expect(card('Call follow-ups takip')!.textContent).toContain('Every summary · Written by you');
    expect(headings()).toEqual(['Rules in use (1)']);
  });
});

describe('the evidence behind a rule', () => {
  const toggle = (ruleText: string) => button(card(ruleText)!, 'Why Pelko thinks this');
  const evidence = (ruleText: string) => card(ruleText)!.querySelector<HTMLElement>(`[id="${toggle(ruleText).getAttribute('aria-controls')}"]`);

  it.each([
    [
      'a rejection with a reason, an edit, and an erased one',
      {
        events: [
          { id: 'e1', meeting_id: 'm', action: 'reject', original_text: 'Small talk about weather', final_text: null, reason: 'Not relevant', created_at: '' },
          { id: 'e2', meeting_id: 'm', action: 'edit', original_text: 'aksiyon', final_text: 'takip', reason: null, created_at: '' },
          { id: 'e3', meeting_id: 'm', action: 'reject', original_text: 'Chit-chat', final_text: null, reason: '', created_at: '' },
          { id: 'e4', meeting_id: 'm', action: 'approve', original_text: 'Kept', final_text: '', reason: null, created_at: '' },
        ],
        missing_count: 1,
      },
      [
        'You rejected: Small talk about weather',
        'Because: Not relevant',
        'aksiyon → takip',
        'You rejected: Chit-chat',
        'Kept',
        '1 correction behind this rule has been erased with its meeting. The rule itself carries no meeting text, so it stays until you remove it.',
      ],
    ],
    [
      'only erased corrections',
      { events: [], missing_count: 2 },
      ['2 corrections behind this rule have been erased with their meeting. The rule itself carries no meeting text, so it stays until you remove it.'],
    ],
    ['none at all', { events: [], missing_count: 0 }, ['You wrote this rule yourself, so there are no corrections behind it.']],
  ])('%s', async (_name, reply, lines) => {
    const { service, state } = fakeService(RULES);
    state.evidence.r1 = reply as RuleEvidence;
    await mount(service);
    await click(toggle('Call follow-ups takip'));
    expect(toggle('Call follow-ups takip').getAttribute('aria-expanded')).toBe('true');
    const shown = [...evidence('Call follow-ups takip')!.querySelectorAll('p')].map((p) => p.textContent);
    expect(shown).toEqual(lines);
    expect(evidence('Call follow-ups takip')!.querySelectorAll('del').length).toBe(reply.events.length);
  });

  it('loads afresh each time it opens, shows a spinner meanwhile, and a failure in the card', async () => {
    const { service, state } = fakeService(RULES);
    await mount(service);
    const held = pending<void>();
    state.hold.set('getRuleEvidence', held);
    state.fail.add('getRuleEvidence');
    await click(toggle('Call follow-ups takip'));
    expect(evidence('Call follow-ups takip')!.querySelector('[role="status"]')).not.toBeNull();
    await act(async () => held.resolve());
    expect(evidence('Call follow-ups takip')!.textContent).toBe("Couldn't load the evidence.");

    await click(toggle('Call follow-ups takip'));
    expect(toggle('Call follow-ups takip').getAttribute('aria-expanded')).toBe('false');
    state.hold.delete('getRuleEvidence');
    state.fail.delete('getRuleEvidence');
    await click(toggle('Call follow-ups takip'));
    await flush();
    expect(service.getRuleEvidence).toHaveBeenCalledTimes(2);
    expect(evidence('Call follow-ups takip')!.textContent).toBe(
      'You wrote this rule yourself, so there are no corrections behind it.',
    );
  });

  it('drops a reply that arrives after the evidence was closed', async () => {
    const { service, state } = fakeService(RULES);
    await mount(service);
    const first = pending<void>();
    state.hold.set('getRuleEvidence', first);
    await click(toggle('Call follow-ups takip'));
    await click(toggle('Call follow-ups takip'));
    const second = pending<void>();
    state.hold.set('getRuleEvidence', second);
    await click(toggle('Call follow-ups takip'));
    await act(async () => first.resolve());
    expect(evidence('Call follow-ups takip')!.querySelector('[role="status"]')).not.toBeNull();
    await act(async () => second.resolve());
    expect(evidence('Call follow-ups takip')!.textContent).toBe(
      'You wrote this rule yourself, so there are no corrections behind it.',
    );
  });
});
