// The API key field of the hosted providers. A key is only ever typed here: a
// stored key stays in the back end's credential store and the field merely
// says that one is there.
import { useEffect, useRef, useState } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { Eye, EyeOff, Lock, Unlock } from 'lucide-react';
import { focusRing } from '../ui/styles';

const SHAKE_MS = 500;

export function ApiKeyField({
  value,
  onChange,
  stored,
  locked,
  onLockedChange,
}: {
  value: string;
  onChange: (key: string) => void;
  stored: boolean;
  locked: boolean;
  onLockedChange: (locked: boolean) => void;
}) {
  const [shown, setShown] = useState(false);
  const [shaking, setShaking] = useState(false);
  const shakeTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const hasText = value.trim() !== '';

  useEffect(() => () => clearTimeout(shakeTimer.current), []);

  // A click on the locked field points at the lock that holds it.
  const shake = () => {
    clearTimeout(shakeTimer.current);
    setShaking(true);
    shakeTimer.current = setTimeout(() => setShaking(false), SHAKE_MS);
  };

  const lockLabel = locked ? 'Unlock to edit' : 'Lock to prevent editing';

  return (
    <div className="space-y-2">
      <label htmlFor="summary-api-key" className="block text-sm font-medium">
        API Key
      </label>
      <div className="flex items-center gap-2">
        <div className="relative min-w-0 flex-1">
          <input
            id="summary-api-key"
            type={shown ? 'text' : 'password'}
            value={value}
            onChange={(e) => onChange(e.target.value)}
            disabled={locked}
            autoComplete="off"
            spellCheck={false}
            placeholder={stored ? 'Stored securely — enter to replace' : 'Enter your API key'}
            className={`h-10 w-full rounded-md border border-input bg-background px-3 text-sm placeholder:text-muted-foreground disabled:opacity-70 ${focusRing}`}
          />
          {locked && (
            <div
              aria-hidden
              data-testid="api-key-lock-layer"
              onClick={shake}
              className="absolute inset-0 cursor-not-allowed rounded-md"
            />
          )}
        </div>
        {hasText && (
          <Tooltip.Root>
            <Tooltip.Trigger asChild>
              <button
                type="button"
                aria-label={lockLabel}
                onClick={() => onLockedChange(!locked)}
                className={`rounded-md border border-input p-2 hover:bg-accent ${focusRing} ${
                  shaking ? 'animate-vibrate text-red-600 dark:text-red-400' : ''
                }`}
              >
                {locked ? <Lock aria-hidden className="size-4" /> : <Unlock aria-hidden className="size-4" />}
              </button>
            </Tooltip.Trigger>
            <Tooltip.Portal>
              <Tooltip.Content sideOffset={4} className="z-50 rounded-md bg-popover px-2 py-1 text-xs text-popover-foreground shadow-md">
                {lockLabel}
              </Tooltip.Content>
            </Tooltip.Portal>
          </Tooltip.Root>
        )}
        <button
          type="button"
          aria-label={shown ? 'Hide API key' : 'Show API key'}
          onClick={() => setShown((on) => !on)}
          className={`rounded-md border border-input p-2 hover:bg-accent ${focusRing}`}
        >
          {shown ? <EyeOff aria-hidden className="size-4" /> : <Eye aria-hidden className="size-4" />}
        </button>
      </div>
    </div>
  );
}
