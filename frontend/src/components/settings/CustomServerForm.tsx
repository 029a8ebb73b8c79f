// The address, model and options of a custom OpenAI-compatible server.
import type { ReactNode } from 'react';
import { ChevronDown, ChevronRight, Loader2 } from 'lucide-react';
import { focusRing } from '../ui/styles';

const input = `h-10 w-full rounded-md border border-input bg-background px-3 text-sm placeholder:text-muted-foreground ${focusRing}`;

export interface CustomServerFields {
  endpoint: string;
  model: string;
  apiKey: string;
  /** A key for the server is in the credential store. */
  keyStored: boolean;
  maxTokens: string;
  temperature: string;
  topP: string;
}

export const EMPTY_CUSTOM_SERVER: CustomServerFields = {
  endpoint: '',
  model: '',
  apiKey: '',
  keyStored: false,
  maxTokens: '',
  temperature: '',
  topP: '',
};

function Field({ id, label, help, children }: { id: string; label: string; help?: string; children: ReactNode }) {
  return (
    <div className="space-y-1.5">
      <label htmlFor={id} className="block text-sm font-medium">
        {label}
      </label>
      {children}
      {help && (
        <p id={`${id}-help`} className="text-xs text-muted-foreground">
          {help}
        </p>
      )}
    </div>
  );
}

export function CustomServerForm({
  fields,
  onChange,
  advancedOpen,
  onAdvancedOpenChange,
  testing,
  onTest,
}: {
  fields: CustomServerFields;
  onChange: (changes: Partial<CustomServerFields>) => void;
  advancedOpen: boolean;
  onAdvancedOpenChange: (open: boolean) => void;
  testing: boolean;
  onTest: () => void;
}) {
  const canTest = !testing && fields.endpoint.trim() !== '' && fields.model.trim() !== '';
  return (
    <div className="space-y-4">
      <Field id="custom-endpoint" label="Endpoint URL *" help="Base URL of the OpenAI-compatible API">
        <input
          id="custom-endpoint"
          type="url"
          value={fields.endpoint}
          onChange={(e) => onChange({ endpoint: e.target.value })}
          placeholder="http://localhost:8000/v1"
          aria-describedby="custom-endpoint-help"
          className={input}
        />
      </Field>
      <Field id="custom-model" label="Model Name *" help="Model identifier to use for requests">
        <input
          id="custom-model"
          type="text"
          value={fields.model}
          onChange={(e) => onChange({ model: e.target.value })}
          placeholder="gpt-4, llama-3-70b, etc."
          aria-describedby="custom-model-help"
          className={input}
        />
      </Field>
      <Field id="custom-api-key" label="API Key (optional)">
        <input
          id="custom-api-key"
          type="password"
          value={fields.apiKey}
          onChange={(e) => onChange({ apiKey: e.target.value })}
          placeholder={fields.keyStored ? 'Stored securely — enter to replace' : 'Leave empty if not required'}
          autoComplete="off"
          spellCheck={false}
          className={input}
        />
      </Field>

      <div className="rounded-md border">
        <button
          type="button"
          aria-expanded={advancedOpen}
          aria-controls="custom-advanced-options"
          onClick={() => onAdvancedOpenChange(!advancedOpen)}
          className={`flex w-full items-center gap-2 px-3 py-2 text-left text-sm font-medium hover:bg-accent ${focusRing}`}
        >
          {advancedOpen ? <ChevronDown aria-hidden className="size-4" /> : <ChevronRight aria-hidden className="size-4" />}
          Advanced Options
        </button>
        {advancedOpen && (
          <div id="custom-advanced-options" className="grid gap-4 border-t p-3 sm:grid-cols-3">
            <Field id="custom-max-tokens" label="Max Tokens">
              <input
                id="custom-max-tokens"
                type="number"
                min={1}
                step={1}
                value={fields.maxTokens}
                onChange={(e) => onChange({ maxTokens: e.target.value })}
                placeholder="e.g., 4096"
                className={input}
              />
            </Field>
            <Field id="custom-temperature" label="Temperature (0.0-2.0)">
              <input
                id="custom-temperature"
                type="number"
                min={0}
                max={2}
                step={0.1}
                value={fields.temperature}
                onChange={(e) => onChange({ temperature: e.target.value })}
                placeholder="e.g., 0.7"
                className={input}
              />
            </Field>
            <Field id="custom-top-p" label="Top P (0.0-1.0)">
              <input
                id="custom-top-p"
                type="number"
                min={0}
                max={1}
                step={0.1}
                value={fields.topP}
                onChange={(e) => onChange({ topP: e.target.value })}
                placeholder="e.g., 0.9"
                className={input}
              />
            </Field>
          </div>
        )}
      </div>

      <button
        type="button"
        onClick={onTest}
        disabled={!canTest}
        className={`flex w-full items-center justify-center gap-2 rounded-md border border-input px-4 py-2 text-sm font-medium hover:bg-accent disabled:opacity-60 ${focusRing}`}
      >
        {testing && <Loader2 aria-hidden className="size-4 animate-spin" />}
        {testing ? 'Testing Connection...' : 'Test Connection'}
      </button>
    </div>
  );
}
