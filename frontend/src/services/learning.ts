// The rules Pelko learns from the user's corrections of summaries, the
// corrections behind each rule, the correction-burden statistics and the
// workspace's learning policy. One function a command; each hands back the
// reply unchanged. The status changes answer true when the change was applied
// and false when the rule is unknown or the change is not allowed; a rejection
// means the call itself failed (with the back end's text).
//
// Argument keys are camelCase; reply keys are snake_case, except the learning
// policy, which keeps its camelCase keys both ways.
import { invoke } from '../bridge';

export type RuleStatus = 'proposed' | 'active' | 'dismissed';
export type RuleOrigin = 'mined_deterministic' | 'mined_llm' | 'user_authored';

export interface LearnedRule {
  id: string;
  /** "global", "template:<template id>" or "section:<section title>". */
  scope: string;
  kind: string;
  rule_text: string;
  status: RuleStatus;
  origin: RuleOrigin;
  /** How often the correction behind the rule was seen; 0 for a rule the user wrote. */
  support_count: number;
}

export interface LearningConfig {
  enabled: boolean;
  autoActivate: boolean;
  /** How many times the same correction is seen before its rule is used without asking. */
  autoActivateMinSupport: number;
  llmMinerEnabled: boolean;
}

export interface BurdenWindow {
  /** Points reviewed. */
  reviewed: number;
  /** Points kept exactly as generated. */
  accepted_as_written: number;
  /** Null when it is not a finite number. */
  mean_burden: number | null;
}

export interface LearningStats {
  corrections_recorded: number;
  rules_active: number;
  rules_proposed: number;
  burden: {
    overall: BurdenWindow;
    /** The 20 most recently decided points; null with fewer than 40 in all. */
    recent: BurdenWindow | null;
    /** The 20 before those; null with fewer than 40 in all. */
    earlier: BurdenWindow | null;
  };
}

export interface CorrectionEvidence {
  id: string;
  meeting_id: string;
  /** "edit", "reject", "approve" or "restore". */
  action: string;
  original_text: string | null;
  final_text: string | null;
  reason: string | null;
  created_at: string;
}

export interface RuleEvidence {
  /** The corrections behind the rule, oldest first. */
  events: CorrectionEvidence[];
  /** Corrections behind the rule that were erased with their meeting. */
  missing_count: number;
}

export const listLearnedRules = () => invoke<LearnedRule[]>('api_list_learned_rules');

/** Writes an active rule of the user's own; without a scope it applies to every summary. Replies its id. */
export const createLearnedRule = (ruleText: string, scope?: string) =>
  invoke<string>('api_create_learned_rule', scope === undefined ? { ruleText } : { ruleText, scope });

export const editLearnedRule = (ruleId: string, ruleText: string) =>
  invoke<boolean>('api_edit_learned_rule', { ruleId, ruleText });

export const activateLearnedRule = (ruleId: string) => invoke<boolean>('api_activate_learned_rule', { ruleId });

/** Refuses the rule for good: the miners never propose it again. */
export const dismissLearnedRule = (ruleId: string) => invoke<boolean>('api_dismiss_learned_rule', { ruleId });

/** Removes the rule from the list; the miners may propose it again if the corrections keep coming. */
export const deleteLearnedRule = (ruleId: string) => invoke<boolean>('api_delete_learned_rule', { ruleId });

export const getRuleEvidence = (ruleId: string) => invoke<RuleEvidence>('api_get_rule_evidence', { ruleId });

export const getLearningConfig = () => invoke<LearningConfig>('api_get_learning_config');

export const setLearningConfig = (config: LearningConfig) => invoke<null>('api_set_learning_config', { config });

export const getLearningStats = () => invoke<LearningStats>('api_get_learning_stats');

/** One mining pass over the recorded corrections; replies how many rules it proposed. */
export const mineLearnedRules = () => invoke<number>('api_mine_learned_rules');

/** What the learned-rules panel needs of the back end; the design preview hands in a fixed stand-in. */
export interface LearnedRulesServiceApi {
  listRules(): Promise<LearnedRule[]>;
  getStats(): Promise<LearningStats>;
  createRule(ruleText: string, scope?: string): Promise<string>;
  activateRule(ruleId: string): Promise<boolean>;
  dismissRule(ruleId: string): Promise<boolean>;
  editRule(ruleId: string, ruleText: string): Promise<boolean>;
  deleteRule(ruleId: string): Promise<boolean>;
  getRuleEvidence(ruleId: string): Promise<RuleEvidence>;
  getConfig(): Promise<LearningConfig>;
  setConfig(config: LearningConfig): Promise<unknown>;
}

export const LearnedRulesService: LearnedRulesServiceApi = {
  listRules: listLearnedRules,
  getStats: getLearningStats,
  createRule: createLearnedRule,
  activateRule: activateLearnedRule,
  dismissRule: dismissLearnedRule,
  editRule: editLearnedRule,
  deleteRule: deleteLearnedRule,
  getRuleEvidence,
  getConfig: getLearningConfig,
  setConfig: setLearningConfig,
};
