// One learned rule: its text, where it applies and where it came from, the
// buttons its status allows, rewording in place, and the corrections behind it.
import { useId, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Check, ChevronDown, Loader2, Pencil, Trash2, X } from 'lucide-react';
import type { LearnedRule, LearnedRulesServiceApi } from '../../services/learning';
import { WithTooltip } from '../review/ReviewControls';
import { focusRing } from '../ui/styles';
import { ruleDetails } from '../../logic/learnedRulesText';
import { RuleEvidenceList } from './RuleEvidenceList';

const textButton = `inline-flex items-center gap-1 rounded-md border border-input bg-background px-2.5 py-1 text-xs font-medium hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`;
const greenButton = `inline-flex items-center gap-1 rounded-md border border-green-700 bg-green-700 px-2.5 py-1 text-xs font-medium text-white hover:bg-green-800 disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`;
const iconButton = `inline-flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`;

const DISMISS_TIP = "Stop using this, and don't suggest it again";
const DELETE_TIP =
  "Remove from this list. Pelko may learn it again if you keep making the same correction — use 'Turn off' to refuse it for good.";


export interface RuleCardProps {
  rule: LearnedRule;
  /** An action of this rule is running: every button of the card waits. */
  busy: boolean;
  onActivate: () => void;
  onDismiss: () => void;
  onDelete: () => void;
  /** Sends the new wording; true when it was stored (the card then leaves editing). */
  onEdit: (ruleText: string) => Promise<boolean>;
  service: Pick<LearnedRulesServiceApi, 'getRuleEvidence'>;
}

export function RuleCard({ rule, busy, onActivate, onDismiss, onDelete, onEdit, service }: RuleCardProps) {
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState(rule.rule_text);
  const [evidenceOpen, setEvidenceOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const evidenceId = useId();
  const dismissed = rule.status === 'dismissed';

  const startEditing = () => {
    setEditText(rule.rule_text);
    setEditing(true);
  };
  const cancelEditing = () => {
    setEditText(rule.rule_text);
    setEditing(false);
  };
  const save = async () => {
    setSaving(true);
    try {
      if (await onEdit(editText)) setEditing(false);
    } catch {
      // The wording stays in the field for another try.
    } finally {
      setSaving(false);
    }
  };
  const onFieldKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      if (!saving) void save();
    } else if (event.key === 'Escape') {
      // Keeps the key from closing a dialog the panel may stand in.
      event.preventDefault();
      event.stopPropagation();
      cancelEditing();
    }
  };

  let actions: ReactNode;
  if (editing) {
    actions = (
      <>
        <button type="button" aria-label="Save rule" disabled={saving} onClick={() => void save()} className={greenButton}>
          {saving ? <Loader2 aria-hidden className="size-4 animate-spin" /> : <Check aria-hidden className="size-4" />}
        </button>
        <button type="button" aria-label="Cancel edit" disabled={saving} onClick={cancelEditing} className={textButton}>
          <X aria-hidden className="size-4" />
        </button>
      </>
    );
  } else {
    actions = (
      <>
        {rule.status === 'proposed' && (
          <>
            <button type="button" disabled={busy} onClick={onActivate} className={greenButton}>
              Use it
            </button>
            <WithTooltip label={DISMISS_TIP}>
              <button type="button" disabled={busy} onClick={onDismiss} className={textButton}>
                No thanks
              </button>
            </WithTooltip>
          </>
        )}
        {rule.status === 'active' && (
          <WithTooltip label={DISMISS_TIP}>
            <button type="button" disabled={busy} onClick={onDismiss} className={textButton}>
              Turn off
            </button>
          </WithTooltip>
        )}
        {dismissed && (
          <button type="button" disabled={busy} onClick={onActivate} className={textButton}>
            Turn on
          </button>
        )}
        <WithTooltip label="Reword this rule">
          <button type="button" aria-label="Edit rule" disabled={busy} onClick={startEditing} className={iconButton}>
            <Pencil aria-hidden className="size-4" />
          </button>
        </WithTooltip>
        <WithTooltip label={DELETE_TIP}>
          <button type="button" aria-label="Delete rule" disabled={busy} onClick={onDelete} className={iconButton}>
            <Trash2 aria-hidden className="size-4" />
          </button>
        </WithTooltip>
      </>
    );
  }

  return (
    <div role="group" aria-label={rule.rule_text} aria-busy={busy || saving} className="rounded-md border bg-background p-3">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0 flex-1">
          {editing ? (
            <input
              type="text"
              aria-label="Rule text"
              value={editText}
              autoFocus
              onChange={(e) => setEditText(e.target.value)}
              onKeyDown={onFieldKey}
              className={`w-full rounded-md border border-input bg-background px-2 py-1 text-sm ${focusRing}`}
            />
          ) : (
            <p className={`break-words text-sm ${dismissed ? 'text-muted-foreground line-through' : ''}`}>{rule.rule_text}</p>
          )}
          <p className="mt-1 text-xs text-muted-foreground">{ruleDetails(rule)}</p>
        </div>
        <div className="flex shrink-0 items-center gap-1">{actions}</div>
      </div>
      <button
        type="button"
        aria-expanded={evidenceOpen}
        aria-controls={evidenceOpen ? evidenceId : undefined}
        disabled={busy}
        onClick={() => setEvidenceOpen((open) => !open)}
        className={`mt-2 inline-flex items-center gap-1 rounded-sm text-xs font-medium text-muted-foreground hover:text-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
      >
        <ChevronDown aria-hidden className={`size-3.5 transition-transform ${evidenceOpen ? 'rotate-180' : ''}`} />
        Why Pelko thinks this
      </button>
      {evidenceOpen && <RuleEvidenceList id={evidenceId} ruleId={rule.id} service={service} />}
    </div>
  );
}
