// An in-memory stand-in for the learning commands, so the learned-rules panel
// can be looked at in every state without a back end. Every change succeeds.
import type {
  CorrectionEvidence,
  LearnedRule,
  LearnedRulesServiceApi,
  LearningConfig,
  LearningStats,
  RuleEvidence,
} from '../../../services/learning';

const SAMPLE_RULES: readonly LearnedRule[] = [
  {
    id: 'r-term',
    scope: 'global',
    kind: 'term_substitution',
    rule_text: 'Write “follow-up” instead of “action point”.',
    status: 'proposed',
    origin: 'mined_deterministic',
    support_count: 2,
  },
  {
    id: 'r-style',
    scope: 'section:Decisions',
    kind: 'style',
    rule_text: 'Start every decision with the verb, not with the team’s name.',
    status: 'active',
    origin: 'mined_deterministic',
    support_count: 4,
  },
  {
    id: 'r-section',
    scope: 'template:daily_standup',
    kind: 'section_preference',
    rule_text: 'Put blockers before the plans for today.',
    status: 'active',
    origin: 'mined_llm',
    support_count: 3,
  },
  {
    id: 'r-user',
    scope: 'global',
    kind: 'free_form',
    rule_text: 'Never name a customer; say “the customer” instead.',
    status: 'active',
    origin: 'user_authored',
    support_count: 0,
  },
  {
    id: 'r-dismissed',
    scope: 'global',
    kind: 'style',
    rule_text: 'Keep every bullet under ten words.',
    status: 'dismissed',
    origin: 'mined_deterministic',
    support_count: 5,
  },
];

const SAMPLE_CONFIG: LearningConfig = {
  enabled: true,
  autoActivate: true,
  autoActivateMinSupport: 3,
  llmMinerEnabled: false,
};

function sampleEvidence(rule: LearnedRule): RuleEvidence {
  if (rule.origin === 'user_authored') return { events: [], missing_count: 0 };
  if (rule.origin === 'mined_llm') return { events: [], missing_count: 4 };
  const event = (n: number, e: Partial<CorrectionEvidence>): CorrectionEvidence => ({
    id: `${rule.id}-e${n}`,
    meeting_id: 'preview-meeting',
    action: 'edit',
    original_text: null,
    final_text: null,
    reason: null,
    created_at: '2026-07-16T15:20:00Z',
    ...e,
  });
  return {
    events: [
      event(1, { action: 'edit', original_text: 'Action point: the team checks the budget.', final_text: 'Follow-up: check the budget.' }),
      event(2, { action: 'reject', original_text: 'The marketing team decided to delay the launch.', reason: 'Too wordy for a decision.' }),
    ],
    missing_count: 1,
  };
}

/** The stand-in service; `empty` previews a brand-new workspace. */
export function createPreviewLearningService(empty: boolean): LearnedRulesServiceApi {
  let rules: LearnedRule[] = empty ? [] : SAMPLE_RULES.map((r) => ({ ...r }));
  let config: LearningConfig = { ...SAMPLE_CONFIG };
  const setStatus = (id: string, status: LearnedRule['status']) => {
    rules = rules.map((r) => (r.id === id ? { ...r, status } : r));
    return Promise.resolve(true);
  };
  const count = (status: LearnedRule['status']) => rules.filter((r) => r.status === status).length;

  return {
    listRules: () => Promise.resolve(rules.map((r) => ({ ...r }))),
    getStats: (): Promise<LearningStats> =>
      Promise.resolve(
        empty
          ? {
              corrections_recorded: 0,
              rules_active: 0,
              rules_proposed: 0,
              burden: { overall: { reviewed: 0, accepted_as_written: 0, mean_burden: 0 }, recent: null, earlier: null },
            }
          : {
              corrections_recorded: 47,
              rules_active: count('active'),
              rules_proposed: count('proposed'),
              burden: {
                overall: { reviewed: 62, accepted_as_written: 38, mean_burden: 0.31 },
                recent: { reviewed: 20, accepted_as_written: 14, mean_burden: 0.18 },
                earlier: { reviewed: 20, accepted_as_written: 8, mean_burden: 0.44 },
              },
            },
      ),
    createRule: (ruleText: string) => {
      const id = `r-new-${rules.length}`;
      rules = [
        ...rules,
        { id, scope: 'global', kind: 'free_form', rule_text: ruleText, status: 'active', origin: 'user_authored', support_count: 0 },
      ];
      return Promise.resolve(id);
    },
    activateRule: (id) => setStatus(id, 'active'),
    dismissRule: (id) => setStatus(id, 'dismissed'),
    editRule: (id, ruleText) => {
      rules = rules.map((r) => (r.id === id ? { ...r, rule_text: ruleText } : r));
      return Promise.resolve(true);
    },
    deleteRule: (id) => {
      rules = rules.filter((r) => r.id !== id);
      return Promise.resolve(true);
    },
    getRuleEvidence: (id) => {
      const rule = rules.find((r) => r.id === id);
      return Promise.resolve(rule ? sampleEvidence(rule) : { events: [], missing_count: 0 });
    },
    getConfig: () => Promise.resolve({ ...config }),
    setConfig: (next) => {
      config = { ...next };
      return Promise.resolve(null);
    },
  };
}
