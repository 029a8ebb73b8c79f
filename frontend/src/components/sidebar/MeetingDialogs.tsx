// Renaming and deleting a meeting from the sidebar. Both report what happened
// in a toast; a failure keeps the dialog open with the back end's reason.
import { useEffect, useState } from 'react';
import { Dialog } from 'radix-ui';
import { toast } from '../ui/toast';
import { errorText } from '../../bridge';
import { Analytics } from '../../services/analytics';
import { deleteMeeting, saveMeetingTitle } from '../../services/meetings';
import { getMeetingMetadata } from '../../services/meetingTranscripts';
import { RecoveryStore } from '../../services/recoveryStore';
import { NEW_CALL, useSidebar } from '../../contexts/SidebarContext';
import { useNavigate } from 'react-router-dom';

const overlay = 'fixed inset-0 z-40 bg-black/50';
const panel =
  'fixed left-1/2 top-1/2 z-50 w-[min(32rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg animate-in';
const secondaryButton =
  'rounded-md border px-4 py-2 text-sm font-medium hover:bg-accent hover:text-accent-foreground focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:opacity-50';
const primaryButton =
  'rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:opacity-90 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:opacity-50';
const dangerButton =
  'rounded-md bg-red-700 px-4 py-2 text-sm font-medium text-white hover:bg-red-800 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:opacity-50';

export function EditMeetingTitleDialog({
  meeting,
  onClose,
}: {
  meeting: { id: string; title: string } | null;
  onClose: () => void;
}) {
  const { setMeetings, currentMeeting, setCurrentMeeting } = useSidebar();
  const [text, setText] = useState('');
  useEffect(() => setText(meeting?.title ?? ''), [meeting]);

  const close = () => {
    setText('');
    onClose();
  };

  const save = async () => {
    if (!meeting) return;
    const title = text.trim();
    if (!title) {
      toast.error('Meeting title cannot be empty');
      return;
    }
    try {
      await saveMeetingTitle(meeting.id, title);
    } catch (error) {
      toast.error('Failed to update meeting title', { description: errorText(error) });
      return;
    }
    setMeetings((list) => list.map((m) => (m.id === meeting.id ? { ...m, title } : m)));
    if (currentMeeting.id === meeting.id) setCurrentMeeting({ id: meeting.id, title });
    void Analytics.trackButtonClick('edit_meeting_title', 'sidebar');
    toast.success('Meeting title updated successfully');
    close();
  };

  return (
    <Dialog.Root open={meeting !== null} onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className={overlay} />
        <Dialog.Content className={panel} aria-describedby={undefined}>
          <Dialog.Title className="text-lg font-semibold">Edit Meeting Title</Dialog.Title>
          <form
            className="mt-4 space-y-4"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
          >
            <label className="block text-sm font-medium" htmlFor="meeting-title">
              Meeting Title
            </label>
            <input
              id="meeting-title"
              autoFocus
              value={text}
              placeholder="Enter meeting title"
              onChange={(e) => setText(e.target.value)}
              className="w-full rounded-md border border-input bg-background px-3 py-2 text-sm focus-visible:outline-2 focus-visible:outline-ring"
            />
            <div className="flex justify-end gap-2">
              <button type="button" className={secondaryButton} onClick={close}>
                Cancel
              </button>
              <button type="submit" className={primaryButton}>
                Save
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export const DELETE_TEXT =
  'This removes the meeting from Pelko-managed local database and search data, its Pelko-managed recording artifacts, and recovery cache. Unknown files you placed in the recording folder are retained. This cannot be undone. SSD wear-leveling, copy-on-write filesystems, snapshots, backups, exports, and WebView/browser storage may retain physical traces or separate copies that Pelko cannot erase.';

export function ConfirmDeleteDialog({ meetingId, onClose }: { meetingId: string | null; onClose: () => void }) {
  const { setMeetings, currentMeeting, setCurrentMeeting } = useSidebar();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);

  const run = async () => {
    if (!meetingId || busy) return;
    setBusy(true);
    try {
      // The window's crash-recovery copies of this meeting go first; a step
      // that fails stops the deletion with its error.
      await RecoveryStore.purgeSavedMeetings();
      const folder = (await getMeetingMetadata(meetingId))?.folder_path ?? null;
      const copies = await RecoveryStore.deleteCopiesOfMeeting(meetingId, folder);
      try {
        if (sessionStorage.getItem('indexeddb_current_meeting_id') === meetingId) {
          sessionStorage.removeItem('indexeddb_current_meeting_id');
        }
      } catch {
        // Nothing of this window's session to clear.
      }
      await deleteMeeting(meetingId);
      setMeetings((list) => list.filter((m) => m.id !== meetingId));
      void Analytics.trackMeetingDeleted();
      toast.success('Meeting deleted successfully', {
        description:
          copies > 0
            ? 'Pelko-managed database, search, recording, and recovery data was removed.'
            : 'Pelko-managed database, search, and recording data was removed.',
      });
      if (currentMeeting.id === meetingId) {
        setCurrentMeeting(NEW_CALL);
        navigate('/');
      }
      onClose();
    } catch (error) {
      toast.error('Failed to delete meeting', { description: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog.Root open={meetingId !== null} onOpenChange={(open) => !open && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className={overlay} />
        <Dialog.Content
          className={panel}
          aria-modal="true"
          aria-busy={busy}
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
          onPointerDownOutside={(e) => busy && e.preventDefault()}
        >
          <Dialog.Title className="text-lg font-semibold">Confirm Delete</Dialog.Title>
          <Dialog.Description className="mt-3 text-sm text-muted-foreground">{DELETE_TEXT}</Dialog.Description>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={secondaryButton} disabled={busy} onClick={onClose}>
              Cancel
            </button>
            <button type="button" className={dangerButton} disabled={busy} onClick={() => void run()}>
              {busy ? 'Deleting…' : 'Delete'}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
