// The ask box of a meeting: a question answered only from the meeting's own
// transcript, each kept line with a link to the segment it cites.
import { useEffect, useRef, useState } from 'react';
import { Loader2, Search, Send } from 'lucide-react';
import { errorText } from '../../bridge';
import { askMeeting, type AskAnswer } from '../../services/ask';
import { focusRing } from '../ui/styles';
import { leftOutNote } from '../../logic/leftOutNote';

export interface AskMeetingPanelProps {
  meetingId: string;
  /** Provider token of the configured summary model. */
  modelProvider?: string | null;
  modelName?: string | null;
  /** Opens the transcript at a segment; without it the source links are shown disabled. */
  onJumpToSource?: (sourceChunkId: string) => void;
}

const DISCLOSURE_LABEL = 'You are interacting with an AI assistant; AI-generated content, human review required';

export function AskMeetingPanel({ meetingId, modelProvider, modelName, onJumpToSource }: AskMeetingPanelProps) {
  const [question, setQuestion] = useState('');
  const [answer, setAnswer] = useState<AskAnswer | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // One ask at a time (the ref also covers a second Enter before the re-render);
  // a reply is dropped when the box was closed or now shows another meeting.
  const running = useRef(false);
  const epoch = useRef(0);
  useEffect(() => {
    const mine = ++epoch.current;
    running.current = false;
    setAnswer(null);
    setError(null);
    setBusy(false);
    return () => {
      if (epoch.current === mine) epoch.current++;
    };
  }, [meetingId]);

  const hasModel = Boolean(modelProvider && modelName);
  const trimmed = question.trim();
  const canAsk = trimmed !== '' && !busy && hasModel;

  const ask = async () => {
    if (!trimmed || running.current || !modelProvider || !modelName) return;
    const mine = epoch.current;
    running.current = true;
    setBusy(true);
    setError(null);
    setAnswer(null);
    try {
      const reply = await askMeeting(meetingId, trimmed, modelProvider, modelName);
      if (epoch.current === mine) setAnswer(reply);
    } catch (failure) {
      if (epoch.current === mine) setError(errorText(failure));
    } finally {
      if (epoch.current === mine) {
        running.current = false;
        setBusy(false);
      }
    }
  };

  const note = answer && answer.status !== 'noEvidence' ? leftOutNote(answer.dropped) : null;

  return (
    <section aria-label="Ask this meeting" className="space-y-3 rounded-lg border bg-card p-4 text-card-foreground">
      <div role="note" aria-label={DISCLOSURE_LABEL} className="text-xs leading-relaxed text-muted-foreground">
        <strong className="font-semibold text-foreground">
          You are asking an AI assistant · answers are AI-generated and need your review.
        </strong>{' '}
        Answers are drawn only from this meeting's transcript. Open the source of each line to check it.
      </div>

      <div className="flex items-center gap-2">
        <div className="relative min-w-0 flex-1">
          <Search aria-hidden className="pointer-events-none absolute left-2.5 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
          <input
            type="text"
            value={question}
            onChange={(e) => setQuestion(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
              e.preventDefault();
              void ask();
            }}
            placeholder="Ask about this meeting…"
            aria-label="Question about this meeting"
            className={`h-9 w-full rounded-md border border-input bg-background pl-8 pr-3 text-sm placeholder:text-muted-foreground ${focusRing}`}
          />
        </div>
        <button
          type="button"
          onClick={() => void ask()}
          disabled={!canAsk}
          aria-busy={busy || undefined}
          className={`inline-flex h-9 items-center gap-1.5 rounded-md bg-primary px-3 text-sm font-medium text-primary-foreground hover:brightness-90 disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
        >
          {busy ? <Loader2 aria-hidden className="size-4 animate-spin" /> : <Send aria-hidden className="size-4" />}
          Ask
        </button>
      </div>

      {!hasModel && (
        <p className="text-sm text-muted-foreground">Choose a model in Settings to ask questions about this meeting.</p>
      )}

      {error !== null && (
        <p role="alert" className="text-sm text-red-700 dark:text-red-300">
          {`Couldn't answer: ${error}`}
        </p>
      )}

      <div aria-live="polite" className="space-y-2 text-sm empty:hidden">
        {answer?.status === 'noEvidence' && (
          <p>
            Nothing in this meeting's transcript answers that. Rather than guess from outside the meeting, Pelko leaves
            it unanswered.
          </p>
        )}
        {answer?.status === 'refused' && (
          <p>An answer was drafted but none of it could be traced to this meeting, so it was discarded rather than shown.</p>
        )}
        {answer?.status === 'answered' && answer.claims.length > 0 && (
          <ul className="space-y-2">
            {answer.claims.map((claim, index) => (
              <li key={`${claim.sourceChunkId}-${index}`} className="rounded-md border bg-background p-3">
                <p className="leading-relaxed">{claim.text}</p>
                <button
                  type="button"
                  disabled={!onJumpToSource}
                  onClick={() => onJumpToSource?.(claim.sourceChunkId)}
                  aria-label={`Open the transcript at ${claim.timestamp}`}
                  className={`mt-1 rounded text-xs font-medium text-link underline-offset-2 hover:underline disabled:cursor-not-allowed disabled:opacity-60 disabled:hover:no-underline ${focusRing}`}
                >
                  {`Source · ${claim.timestamp}`}
                </button>
              </li>
            ))}
          </ul>
        )}
        {note && <p className="text-xs text-muted-foreground">{note}</p>}
      </div>
    </section>
  );
}
