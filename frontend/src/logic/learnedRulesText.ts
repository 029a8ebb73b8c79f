// The words the learned-rules panel puts around the back end's tokens and
// numbers: where a rule applies, where it came from, the score of how much the
// user had to change, and the note on corrections erased with their meeting.
import type { BurdenWindow, LearnedRule, LearningStats, RuleStatus } from '../services/learning';

const ORIGIN_LABELS: Record<string, string> = {
  mined_deterministic: 'Learned from your corrections',
  mined_llm: 'Suggested by the model',
  user_authored: 'Written by you',
};

/** The origin as the user reads it; an origin this build does not know is shown as its token. */
export function originLabel(origin: string): string {
  return Object.hasOwn(ORIGIN_LABELS, origin) ? ORIGIN_LABELS[origin] : origin;
}

/** "Every summary", "Template: <id>", "Section: <title>", or the token itself. */
export function scopeLabel(scope: string): string {
  if (scope === 'global') return 'Every summary';
  const colon = scope.indexOf(':');
  if (colon >= 0) {
    const rest = scope.slice(colon + 1);
    switch (scope.slice(0, colon)) {
      case 'template':
        return `Template: ${rest}`;
      case 'section':
        return `Section: ${rest}`;
    }
  }
  return scope;
}

/** The line under a rule's text: where it applies, where it came from and, for a mined rule, how often it was seen. */
export function ruleDetails(rule: Pick<LearnedRule, 'scope' | 'origin' | 'support_count'>): string {
  const parts = [scopeLabel(rule.scope), originLabel(rule.origin)];
  if (rule.support_count > 0) parts.push(`seen ${rule.support_count}×`);
  return parts.join(' · ');
}

/** The rules of one status, in the order the back end listed them. */
export function rulesWithStatus(rules: LearnedRule[], status: RuleStatus): LearnedRule[] {
  return rules.filter((rule) => rule.status === status);
}

/** Share of a window's points kept exactly as written, as a whole percentage. */
export function keptPercent(window: BurdenWindow): number {
  if (window.reviewed <= 0) return 0;
  return Math.round((window.accepted_as_written / window.reviewed) * 100);
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

/** The sentences of the score, in reading order. */
export function scoreSentences(stats: LearningStats): string[] {
  const { overall, recent, earlier } = stats.burden;
  if (overall.reviewed === 0) {
    return ['Nothing to measure yet — review a summary and Pelko starts keeping score of how much you had to change.'];
  }
  const sentences = [
    `You've reviewed ${overall.reviewed} ${plural(overall.reviewed, 'point', 'points')} and taken ${keptPercent(overall)}% of them exactly as Pelko wrote them.`,
  ];
  if (recent && earlier) {
    sentences.push(
      `Your last ${recent.reviewed}: ${keptPercent(recent)}% kept as written. The ${earlier.reviewed} before those: ${keptPercent(earlier)}%.`,
    );
  }
  const active = stats.rules_active;
  const corrections = stats.corrections_recorded;
  sentences.push(
    `${active} ${plural(active, 'rule is', 'rules are')} in force, learned from ${corrections} ${plural(corrections, 'correction', 'corrections')}.`,
  );
  return sentences;
}

/** The note on corrections behind a rule whose meeting was deleted; null when there are none. */
export function erasedEvidenceNote(missing: number): string | null {
  if (missing <= 0) return null;
  const lead =
    missing === 1
      ? `${missing} correction behind this rule has been erased with its meeting.`
      : `${missing} corrections behind this rule have been erased with their meeting.`;
  return `${lead} The rule itself carries no meeting text, so it stays until you remove it.`;
}
