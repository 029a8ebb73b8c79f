// What Pelko has learned from the user's corrections of summaries: the
// learning switches, the score of how much the user had to change, the rules
// it proposes, the rules in force and the refused ones, and a field for a rule
// of the user's own. The host draws the card around the panel.
//
// Everything goes through `service`, so that the design preview can show the
// panel with fixed data. Rule actions and wording changes fail silently: the
// list simply stays as it was. A switch shows its new value at once and springs
// back when the back end refuses it.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { Loader2, Plus } from 'lucide-react';
import {
  LearnedRulesService,
  type LearnedRule,
  type LearnedRulesServiceApi,
  type LearningConfig,
  type LearningStats,
} from '../../services/learning';
import { SettingsLoadFailed, SwitchRow } from '../settings/settingsControls';
import { focusRing } from '../ui/styles';
import { rulesWithStatus } from '../../logic/learnedRulesText';
import { LearningScoreSummary } from './LearningScoreSummary';
import { RuleCard } from './RuleCard';

export interface LearnedRulesPanelProps {
  /** The learning commands; the design preview hands in a stand-in with fixed data. */
  service?: LearnedRulesServiceApi;
}

type Switchable = 'enabled' | 'autoActivate' | 'llmMinerEnabled';

function RuleGroup({
  title,
  note,
  empty,
  rules,
  renderRule,
}: {
  title: string;
  note?: string;
  /** Shown in place of the list when the group has no rules. */
  empty?: string;
  rules: LearnedRule[];
  renderRule: (rule: LearnedRule) => ReactNode;
}) {
  const headingId = useId();
  return (
    <section aria-labelledby={headingId} className="space-y-2">
      <h3 id={headingId} className="text-sm font-semibold">
        {title}
      </h3>
      {note && <p className="text-sm text-muted-foreground">{note}</p>}
      {rules.length > 0 ? (
        <ul className="space-y-2">
          {rules.map((rule) => (
            <li key={rule.id}>{renderRule(rule)}</li>
          ))}
        </ul>
      ) : (
        empty && <p className="text-sm text-muted-foreground">{empty}</p>
      )}
    </section>
  );
}

export function LearnedRulesPanel({ service = LearnedRulesService }: LearnedRulesPanelProps) {
  const [config, setConfig] = useState<LearningConfig | null>(null);
  const [rules, setRules] = useState<LearnedRule[]>([]);
  const [stats, setStats] = useState<LearningStats | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busyRuleId, setBusyRuleId] = useState<string | null>(null);
  const [newRuleText, setNewRuleText] = useState('');
  const [creating, setCreating] = useState(false);
  const mounted = useRef(true);
  const ids = useId();

  useEffect(() => {
    mounted.current = true;
    Promise.all([service.getConfig(), service.listRules(), service.getStats()]).then(
      ([loadedConfig, loadedRules, loadedStats]) => {
        if (!mounted.current) return;
        setConfig(loadedConfig);
        setRules(loadedRules);
        setStats(loadedStats);
        setLoading(false);
      },
      () => {
        if (!mounted.current) return;
        setLoadFailed(true);
        setLoading(false);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, [service]);

  /** Reads the rules and the statistics again after a change; a failed read keeps what is shown. */
  const reload = useCallback(async () => {
    try {
      const [nextRules, nextStats] = await Promise.all([service.listRules(), service.getStats()]);
      if (!mounted.current) return;
      setRules(nextRules);
      setStats(nextStats);
    } catch {
      // The list stays as it was.
    }
  }, [service]);

  const changeSwitch = (field: Switchable, value: boolean) => {
    if (!config) return;
    const before = config;
    const next = { ...config, [field]: value };
    setConfig(next);
    service.setConfig(next).catch(() => {
      if (mounted.current) setConfig(before);
    });
  };

  /**
   * Runs one action of a rule with the rule marked busy. Only one rule is
   * marked at a time, and the end of any action clears the mark.
   */
  const runRuleAction = async (ruleId: string, action: (id: string) => Promise<unknown>) => {
    setBusyRuleId(ruleId);
    try {
      await action(ruleId);
      await reload();
    } catch {
      // Nothing changed; the list stays as it was.
    } finally {
      if (mounted.current) setBusyRuleId(null);
    }
  };

  const editRule = async (ruleId: string, ruleText: string) => {
    const stored = await service.editRule(ruleId, ruleText);
    if (stored !== true) return false;
    await reload();
    return true;
  };

  const createRule = async (event: FormEvent) => {
    event.preventDefault();
    const text = newRuleText.trim();
    if (!text || creating || !config?.enabled) return;
    setCreating(true);
    try {
      // No scope: the back end makes the rule apply to every summary.
      await service.createRule(text);
      if (mounted.current) setNewRuleText('');
      await reload();
    } catch {
      // The text stays in the field for another try.
    } finally {
      if (mounted.current) setCreating(false);
    }
  };

  const renderRule = (rule: LearnedRule) => (
    <RuleCard
      rule={rule}
      busy={busyRuleId === rule.id}
      service={service}
      onActivate={() => void runRuleAction(rule.id, service.activateRule)}
      onDismiss={() => void runRuleAction(rule.id, service.dismissRule)}
      onDelete={() => void runRuleAction(rule.id, service.deleteRule)}
      onEdit={(text) => editRule(rule.id, text)}
    />
  );

  let body;
  if (loading) {
    body = (
      <div role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Loader2 aria-hidden className="size-4 animate-spin" />
        Loading...
      </div>
    );
  } else if (loadFailed || !config) {
    body = <SettingsLoadFailed what="Learning settings" />;
  } else {
    const proposed = rulesWithStatus(rules, 'proposed');
    const active = rulesWithStatus(rules, 'active');
    const dismissed = rulesWithStatus(rules, 'dismissed');
    const learningOff = !config.enabled;
    const fieldLocked = learningOff || creating;
    body = (
      <div className="space-y-5">
        {stats && <LearningScoreSummary stats={stats} />}

        <div className="space-y-3">
          <SwitchRow
            id={`${ids}-enabled`}
            title="Learn from my corrections"
            description="Capture what you change, and apply what it learns."
            checked={config.enabled}
            onChange={(on) => changeSwitch('enabled', on)}
          />
          <SwitchRow
            id={`${ids}-auto-activate`}
            title="Use new rules automatically"
            description={`After the same correction ${config.autoActivateMinSupport} times, start following it without asking. Summaries still need your approval either way, and every rule shows up here.`}
            checked={config.autoActivate}
            disabled={learningOff}
            onChange={(on) => changeSwitch('autoActivate', on)}
          />
          <SwitchRow
            id={`${ids}-llm-miner`}
            title="Let the model look for patterns"
            description="Finds subtler habits than the built-in checks, each time you approve a summary. Free with a local model (Ollama); with a paid provider it spends tokens on every approval."
            checked={config.llmMinerEnabled}
            disabled={learningOff}
            onChange={(on) => changeSwitch('llmMinerEnabled', on)}
          />
        </div>

        {proposed.length > 0 && (
          <RuleGroup title={`Pelko noticed something (${proposed.length})`} rules={proposed} renderRule={renderRule} />
        )}

        <RuleGroup
          title={`Rules in use (${active.length})`}
          empty="Nothing yet. Keep reviewing summaries and Pelko will start spotting what you change — or write a rule yourself below."
          rules={active}
          renderRule={renderRule}
        />

        <form onSubmit={createRule} className="flex gap-2">
          <input
            type="text"
            value={newRuleText}
            onChange={(e) => setNewRuleText(e.target.value)}
            placeholder="Write your own rule — e.g. “Call follow-ups ‘takip’, not ‘aksiyon’.”"
            aria-label="Write your own rule"
            disabled={fieldLocked}
            className={`min-w-0 flex-1 rounded-md border border-input bg-background px-3 py-2 text-sm placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`}
          />
          <button
            type="submit"
            disabled={fieldLocked || !newRuleText.trim()}
            className={`inline-flex items-center gap-1.5 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
          >
            {creating ? <Loader2 aria-hidden className="size-4 animate-spin" /> : <Plus aria-hidden className="size-4" />}
            Add
          </button>
        </form>

        {dismissed.length > 0 && (
          <RuleGroup
            title={`Refused (${dismissed.length})`}
            note="Pelko won't suggest these again. Deleting one instead lets it come back if you keep making the same correction."
            rules={dismissed}
            renderRule={renderRule}
          />
        )}
      </div>
    );
  }

  return (
    <>
      <div data-testid="learned-rules-panel">
        <h2 className="text-lg font-medium">What Pelko has learned</h2>
        <p className="mt-1 text-sm text-muted-foreground">
          When you fix a summary, Pelko notices. It turns what you keep changing into plain-language rules and follows
          them next time. The rules live on this device, you can rewrite or delete any of them, and nothing is ever
          trained into a model — so removing a rule really removes it.
        </p>
        <div className="mt-4">{body}</div>
      </div>
    </>
  );
}
