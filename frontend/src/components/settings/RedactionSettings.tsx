// Whether new transcripts are scrubbed of sensitive data before they are saved
// or summarised, and the user's own terms to scrub. The back end applies the
// record; this pane only reads it once and writes it whole on every change.
// The host draws the card around the pane.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Info, Loader2, X } from 'lucide-react';
import { configService, type RedactionConfig } from '../../services/config';
import { SettingsLoadFailed, SwitchRow } from './settingsControls';
import { focusRing } from '../ui/styles';

/**
 * The record after adding `typed`: null when there is nothing to send (a blank
 * term, or one already listed in some letter case).
 */
export function withCustomTerm(config: RedactionConfig, typed: string): RedactionConfig | null {
  const term = typed.trim();
  if (!term) return null;
  const lower = term.toLowerCase();
  if (config.custom_terms.some((t) => t.toLowerCase() === lower)) return null;
  return { ...config, custom_terms: [...config.custom_terms, term] };
}

// Faded without lowering text contrast: the values stay readable while the
// controls themselves show as disabled.
const FADED = 'border-dashed bg-muted/40';

export function RedactionSettings() {
  const [config, setConfig] = useState<RedactionConfig | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [term, setTerm] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    configService.getRedactionConfig().then(
      (loaded) => {
        if (mounted.current) setConfig(loaded);
      },
      () => {
        if (mounted.current) setLoadFailed(true);
      },
    ).finally(() => {
      if (mounted.current) setLoading(false);
    });
    return () => {
      mounted.current = false;
    };
  }, []);

  /** Shows `next` at once and sends it; the record from before comes back when the back end refuses it. */
  const save = async (next: RedactionConfig) => {
    const before = config;
    setConfig(next);
    setUpdating(true);
    try {
      await configService.setRedactionConfig(next);
    } catch {
      if (mounted.current) setConfig(before);
    } finally {
      if (mounted.current) setUpdating(false);
    }
  };

  const addTerm = (event?: FormEvent) => {
    event?.preventDefault();
    if (!config || !term.trim()) return;
    setTerm('');
    const next = withCustomTerm(config, term);
    if (next) void save(next);
  };

  let body;
  if (loading) {
    body = (
      <div role="status" className="mt-4 flex items-center gap-2 text-sm text-muted-foreground">
        <Loader2 aria-hidden className="size-4 animate-spin" />
        Loading redaction settings...
      </div>
    );
  } else if (!config || loadFailed) {
    body = <SettingsLoadFailed what="Redaction settings" className="mt-4" />;
  } else {
    const off = !config.enabled;
    const locked = off || updating;
    body = (
      <div className="mt-4 space-y-4">
        <SwitchRow
          id="redaction-enabled"
          title="Redact sensitive content"
          description={updating ? 'Updating...' : 'Scrub sensitive data from new transcripts before they are saved or summarized'}
          checked={config.enabled}
          disabled={updating}
          busy={updating}
          onChange={(enabled) => void save({ ...config, enabled })}
        />

        <SwitchRow
          id="redaction-patterns"
          title="Built-in PII patterns"
          description="Replaces emails with [EMAIL], phone numbers with [PHONE], credit card numbers with [CARD], IBANs with [IBAN], and Turkish ID numbers (TC Kimlik No) with [ID]"
          checked={config.use_default_patterns}
          disabled={locked}
          onChange={(use_default_patterns) => void save({ ...config, use_default_patterns })}
          className={`rounded-md border p-3 ${off ? FADED : ''}`}
        />

        <div role="group" aria-labelledby="redaction-terms-label" className={`space-y-3 rounded-md border p-3 ${off ? FADED : ''}`}>
          <div>
            <p id="redaction-terms-label" className="text-sm font-medium">
              Custom terms
            </p>
            <p className="text-sm text-muted-foreground">
              Words or phrases to replace with [REDACTED], matched case-insensitively (for example project codenames or
              client names)
            </p>
          </div>
          {config.custom_terms.length === 0 ? (
            <p className="text-sm text-muted-foreground">No custom terms added yet</p>
          ) : (
            <ul aria-label="Custom terms" className="flex flex-wrap gap-2">
              {config.custom_terms.map((t, i) => (
                <li key={`${i}:${t}`} className="flex items-center gap-1 rounded-full border bg-secondary py-0.5 pl-3 pr-1 text-sm text-secondary-foreground">
                  <span className="break-all">{t}</span>
                  <button
                    type="button"
                    aria-label={`Remove custom term ${t}`}
                    title="Remove term"
                    disabled={locked}
                    onClick={() => void save({ ...config, custom_terms: config.custom_terms.filter((x) => x !== t) })}
                    className={`rounded-full p-1 hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
                  >
                    <X aria-hidden className="size-3" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <form onSubmit={addTerm} className="flex gap-2">
            <input
              type="text"
              value={term}
              onChange={(e) => setTerm(e.target.value)}
              placeholder="Add a term to redact..."
              aria-label="Add a term to redact"
              disabled={locked}
              className={`min-w-0 flex-1 rounded-md border border-input bg-background px-3 py-2 text-sm placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`}
            />
            <button
              type="submit"
              disabled={locked || !term.trim()}
              className={`rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
            >
              Add
            </button>
          </form>
        </div>

        <div className="flex gap-3 rounded-md border border-blue-300 bg-blue-50 p-3 text-sm text-blue-950 dark:border-blue-700 dark:bg-blue-950 dark:text-blue-100">
          <Info aria-hidden className="mt-0.5 size-4 shrink-0" />
          <div className="space-y-1">
            <p>Redaction applies on this device before saving and before any summary provider (including cloud providers) sees the text.</p>
            <p>Existing saved transcripts are not changed retroactively — only new transcripts are redacted.</p>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div>
      <h2 id="redaction-heading" className="text-lg font-medium">
        Sensitive Data Redaction
      </h2>
      <p className="mt-1 text-sm text-muted-foreground">
        Off by default. When enabled, sensitive content is scrubbed from new transcripts on this device before it is
        stored or summarized. Settings apply to this workspace and are stored locally.
      </p>
      {body}
    </div>
  );
}
