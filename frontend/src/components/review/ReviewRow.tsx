// One reviewed point, a summary block or an action item: its text, status and
// source link, and the controls to approve, edit, reject or restore it.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Check, Loader2, Pencil, RotateCcw, X } from 'lucide-react';
import type { BlockStatus, BlockType } from '../../services/summaryDraft';
import { focusRing } from '../ui/styles';
import { dangerButton, iconButton, SourceLink, StatusBadge, textButton } from './ReviewControls';
import { editBoxRows } from '../../logic/reviewState';

export type ReviewRowKind = 'block' | 'action item';

export interface ReviewRowProps {
  kind: ReviewRowKind;
  text: string;
  status: BlockStatus;
  /** Block type; action items are plain text. */
  type?: BlockType;
  originalContent?: string | null;
  assignee?: string | null;
  due?: string | null;
  /** This row's change is the one its runner has in flight. */
  pending: boolean;
  /** Block controls are locked while the summary is approved or any block change runs. */
  locked: boolean;
  onJumpToSource?: () => void;
  onApprove: () => void;
  /** Resolves true when the edit stands. */
  onSaveEdit: (text: string) => Promise<boolean>;
  onReject: (reason: string) => void;
  onRestore: () => void;
  dataTour?: string;
}

type Mode = 'normal' | 'editing' | 'rejecting';

const TEXT_STYLE: Partial<Record<BlockType, string>> = {
  heading1: 'text-lg font-semibold',
  heading2: 'text-base font-semibold',
};

const inputClass = `w-full rounded-md border border-input bg-background px-2 py-1.5 text-sm disabled:opacity-50 ${focusRing}`;

export function ReviewRow(props: ReviewRowProps) {
  const { kind, text, status, type, originalContent, pending, locked } = props;
  const [mode, setMode] = useState<Mode>('normal');
  const [editText, setEditText] = useState('');
  const [reason, setReason] = useState('');
  const [saving, setSaving] = useState(false);
  const [showOriginal, setShowOriginal] = useState(false);
  const editRef = useRef<HTMLTextAreaElement>(null);
  const reasonRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (mode === 'editing') editRef.current?.focus();
    if (mode === 'rejecting') reasonRef.current?.focus();
  }, [mode]);

  const rejected = status === 'rejected';
  const spinnerOr = (icon: ReactNode) => (pending ? <Loader2 aria-hidden className="size-3.5 animate-spin" /> : icon);
  const busy = pending || locked;

  const save = async () => {
    setSaving(true);
    try {
      if (await props.onSaveEdit(editText)) setMode('normal');
    } finally {
      setSaving(false);
    }
  };

  const confirmReject = () => {
    const typed = reason;
    setMode('normal');
    setReason('');
    props.onReject(typed);
  };

  const onReasonKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!pending) confirmReject();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setMode('normal');
      setReason('');
    }
  };

  const shown = `${type === 'bullet' ? '• ' : ''}${text}`;
  const textClass = `${(type && TEXT_STYLE[type]) ?? 'text-sm'} ${rejected ? 'text-muted-foreground line-through' : ''}`;

  return (
    <li data-tour={props.dataTour} className="space-y-1.5 border-t px-4 py-3 first:border-t-0">
      {mode === 'editing' ? (
        <textarea
          ref={editRef}
          aria-label={kind === 'block' ? 'Edit block text' : 'Edit action item text'}
          value={editText}
          rows={kind === 'block' ? editBoxRows(editText) : 2}
          disabled={locked}
          onChange={(e) => setEditText(e.target.value)}
          className={`${inputClass} resize-none`}
        />
      ) : (
        <p className={`whitespace-pre-wrap break-words ${textClass}`}>{shown}</p>
      )}

      {kind === 'action item' && mode !== 'editing' && (props.assignee || props.due) && (
        <p className="flex flex-wrap gap-x-4 text-xs text-muted-foreground">
          {props.assignee && <span>Assignee: {props.assignee}</span>}
          {props.due && <span>Due: {props.due}</span>}
        </p>
      )}

      <div className="flex flex-wrap items-center gap-2">
        <StatusBadge status={status} />
        {kind === 'block' && status === 'edited' && originalContent && (
          <button
            type="button"
            aria-label="Show originally generated text"
            aria-expanded={showOriginal}
            onClick={() => setShowOriginal((v) => !v)}
            className={`rounded px-1 text-xs text-muted-foreground underline-offset-2 hover:underline ${focusRing}`}
          >
            Original
          </button>
        )}
        {props.onJumpToSource && <SourceLink onClick={props.onJumpToSource} />}

        <div className="ml-auto flex items-center gap-1.5">
          {mode === 'normal' && !rejected && (
            <>
              <button
                type="button"
                title={kind === 'block' ? 'Approve block' : 'Approve action item'}
                aria-label={kind === 'block' ? 'Approve block' : 'Approve action item'}
                disabled={busy || status === 'approved'}
                onClick={props.onApprove}
                className={
                  status === 'approved'
                    ? `${iconButton} border-green-700 bg-green-700 text-white hover:bg-green-700 hover:text-white disabled:opacity-100`
                    : iconButton
                }
              >
                {spinnerOr(<Check aria-hidden className="size-3.5" />)}
              </button>
              <button
                type="button"
                title={kind === 'block' ? 'Edit block' : 'Edit action item'}
                aria-label={kind === 'block' ? 'Edit block' : 'Edit action item'}
                disabled={busy}
                onClick={() => {
                  setEditText(text);
                  setMode('editing');
                }}
                className={iconButton}
              >
                <Pencil aria-hidden className="size-3.5" />
              </button>
              <button
                type="button"
                title={kind === 'block' ? 'Reject block' : 'Reject action item'}
                aria-label={kind === 'block' ? 'Reject block' : 'Reject action item'}
                disabled={busy}
                onClick={() => {
                  setReason('');
                  setMode('rejecting');
                }}
                className={iconButton}
              >
                <X aria-hidden className="size-3.5" />
              </button>
            </>
          )}
          {mode === 'normal' && rejected && (
            <button type="button" title="Restore to draft" disabled={busy} onClick={props.onRestore} className={textButton}>
              {spinnerOr(<RotateCcw aria-hidden className="size-3.5" />)}
              Restore
            </button>
          )}
          {mode === 'editing' && (
            <>
              <button type="button" title="Save edit" disabled={saving || locked} onClick={() => void save()} className={textButton}>
                Save
              </button>
              <button
                type="button"
                title="Cancel edit"
                onClick={() => {
                  setMode('normal');
                  setEditText('');
                }}
                className={textButton}
              >
                Cancel
              </button>
            </>
          )}
        </div>
      </div>

      {showOriginal && kind === 'block' && status === 'edited' && originalContent && (
        <p className="rounded-md border bg-muted p-2 text-xs text-muted-foreground">
          Originally generated: {originalContent}
        </p>
      )}

      {mode === 'rejecting' && (
        <div className="flex flex-wrap items-center gap-2">
          <input
            ref={reasonRef}
            type="text"
            value={reason}
            placeholder="Why is this wrong? (optional — press Enter to reject)"
            aria-label={
              kind === 'block' ? 'Reason for rejecting this block (optional)' : 'Reason for rejecting this action item (optional)'
            }
            onChange={(e) => setReason(e.target.value)}
            onKeyDown={onReasonKey}
            className={`${inputClass} min-w-48 flex-1`}
          />
          <button type="button" aria-label="Confirm reject" disabled={pending} onClick={confirmReject} className={dangerButton}>
            {spinnerOr(<X aria-hidden className="size-3.5" />)}
            Reject
          </button>
          <button
            type="button"
            aria-label="Cancel reject"
            disabled={pending}
            onClick={() => {
              setMode('normal');
              setReason('');
            }}
            className={textButton}
          >
            Cancel
          </button>
        </div>
      )}
    </li>
  );
}
