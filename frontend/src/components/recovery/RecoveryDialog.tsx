// The dialog that offers interrupted meetings: a list on the left, a preview of
// the selected one on the right, and Recover or Delete.
import { useEffect, useRef, useState } from 'react';
import { Dialog } from 'radix-ui';
import { Loader2 } from 'lucide-react';
import { plural, previewLine, relativeAge, type Preview, type RecoverableMeeting } from '../../logic/recoverableMeetings';

export interface RecoveryDialogProps {
  open: boolean;
  onClose: () => void;
  meetings: readonly RecoverableMeeting[];
  onRecover: (meetingId: string) => Promise<void>;
  onDelete: (meetingId: string) => Promise<void>;
  onLoadPreview: (meetingId: string) => Promise<Preview>;
}

const secondaryButton =
  'rounded-md border px-4 py-2 text-sm font-medium hover:bg-accent hover:text-accent-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:opacity-50';
const primaryButton =
  'rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:opacity-50';
const dangerButton =
  'rounded-md bg-red-700 px-4 py-2 text-sm font-medium text-white hover:bg-red-800 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:opacity-50';

function AudioMark({ hasAudio }: { hasAudio: boolean }) {
  return (
    <span
      className={`rounded-full px-2 py-0.5 text-xs ${
        hasAudio ? 'bg-green-100 text-green-800 dark:bg-green-900/50 dark:text-green-200' : 'bg-muted text-muted-foreground'
      }`}
    >
      {hasAudio ? 'Audio available' : 'No audio'}
    </span>
  );
}

export function RecoveryDialog({ open, onClose, meetings, onRecover, onDelete, onLoadPreview }: RecoveryDialogProps) {
  const [selected, setSelected] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [loadingPreview, setLoadingPreview] = useState(false);
  const [busy, setBusy] = useState<'recover' | 'delete' | null>(null);
  const previewRequest = useRef(0);
  const meeting = meetings.find((m) => m.meetingId === selected) ?? null;

  const select = (meetingId: string | null) => {
    const request = ++previewRequest.current;
    setSelected(meetingId);
    setPreview(null);
    if (!meetingId) {
      setLoadingPreview(false);
      return;
    }
    setLoadingPreview(true);
    onLoadPreview(meetingId).then(
      (loaded) => request === previewRequest.current && setPreview(loaded),
      () => request === previewRequest.current && setPreview({ segments: [], total: 0 }),
    ).finally(() => request === previewRequest.current && setLoadingPreview(false));
  };

  // On opening, and when the selected meeting leaves the list, the first one is selected.
  const firstId = meetings[0]?.meetingId ?? null;
  const wasOpen = useRef(false);
  useEffect(() => {
    const opening = open && !wasOpen.current;
    wasOpen.current = open;
    if (!open) return;
    if (opening || !meetings.some((m) => m.meetingId === selected)) select(firstId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, meetings, firstId]);

  const run = async (kind: 'recover' | 'delete') => {
    if (!selected || busy) return;
    if (kind === 'delete' && !window.confirm('Are you sure you want to delete this meeting? This cannot be undone.')) return;
    setBusy(kind);
    try {
      await (kind === 'recover' ? onRecover(selected) : onDelete(selected));
    } finally {
      setBusy(null);
    }
  };

  const n = meetings.length;
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content
          aria-busy={busy !== null}
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
          onPointerDownOutside={(e) => busy && e.preventDefault()}
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[85vh] w-[min(56rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg animate-in"
        >
          <Dialog.Title className="text-lg font-semibold">Recover Interrupted Meetings</Dialog.Title>
          <Dialog.Description className="mt-2 text-sm text-muted-foreground">
            We found {plural(n, 'meeting')} that {n === 1 ? 'was' : 'were'} interrupted. Select a meeting to preview and
            recover it.
          </Dialog.Description>

          <div className="mt-4 grid min-h-0 flex-1 grid-cols-1 gap-4 md:grid-cols-2">
            <section aria-labelledby="recovery-list-heading" className="flex min-h-0 flex-col">
              <h3 id="recovery-list-heading" className="mb-2 text-sm font-medium">
                Interrupted Meetings
              </h3>
              <ul className="custom-scrollbar min-h-0 space-y-2 overflow-y-auto">
                {meetings.map((m) => (
                  <li key={m.meetingId}>
                    <button
                      type="button"
                      aria-pressed={m.meetingId === selected}
                      onClick={() => select(m.meetingId)}
                      className={`w-full rounded-lg border p-3 text-left focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring ${
                        m.meetingId === selected ? 'border-primary bg-accent text-accent-foreground' : 'hover:bg-accent'
                      }`}
                    >
                      <span className="block truncate font-medium">{m.title}</span>
                      <span className="mt-1 flex flex-wrap items-center gap-2 text-xs">
                        <span>{relativeAge(m.lastUpdated)}</span>
                        <span>{plural(m.transcriptCount, 'transcript')}</span>
                        <AudioMark hasAudio={m.hasAudio} />
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>

            <section aria-labelledby="recovery-preview-heading" className="flex min-h-0 flex-col rounded-lg border p-3">
              <h3 id="recovery-preview-heading" className="mb-2 text-sm font-medium">
                Preview
              </h3>
              {!meeting ? (
                <p className="text-sm text-muted-foreground">Select a meeting to preview</p>
              ) : (
                <div className="custom-scrollbar min-h-0 space-y-2 overflow-y-auto text-sm" data-testid="recovery-preview">
                  <p className="font-medium">{meeting.title}</p>
                  <p className="text-muted-foreground">Started {new Date(meeting.startTime).toLocaleString()}</p>
                  <p className="flex items-center gap-2 text-muted-foreground">
                    {meeting.transcriptCount} transcripts <AudioMark hasAudio={meeting.hasAudio} />
                  </p>
                  {loadingPreview ? (
                    <p className="flex items-center gap-2 text-muted-foreground">
                      <Loader2 aria-hidden className="h-4 w-4 animate-spin" /> Loading preview...
                    </p>
                  ) : preview && preview.segments.length > 0 ? (
                    <div className="space-y-1">
                      <p className="text-xs text-muted-foreground">
                        Showing first {preview.segments.length} transcript segments (of {preview.total} total)
                      </p>
                      {preview.segments.map((s, i) => (
                        <p key={i} className="break-words">
                          {previewLine(s)}
                        </p>
                      ))}
                      {preview.total > preview.segments.length && (
                        <p className="text-xs text-muted-foreground">
                          ... and {plural(preview.total - preview.segments.length, 'more transcript')}
                        </p>
                      )}
                    </div>
                  ) : (
                    <p className="text-muted-foreground">No transcripts to preview</p>
                  )}
                </div>
              )}
            </section>
          </div>

          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={secondaryButton} disabled={busy !== null} onClick={onClose}>
              Cancel
            </button>
            <button
              type="button"
              className={dangerButton}
              disabled={busy !== null || !meeting}
              onClick={() => void run('delete')}
            >
              {busy === 'delete' ? 'Deleting...' : 'Delete'}
            </button>
            <button
              type="button"
              className={primaryButton}
              disabled={busy !== null || !meeting}
              onClick={() => void run('recover')}
            >
              {busy === 'recover' ? 'Recovering...' : 'Recover'}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
