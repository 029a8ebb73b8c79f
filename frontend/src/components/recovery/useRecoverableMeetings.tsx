// Finding interrupted meetings when the home page opens, and again whenever
// no recording runs or is being saved any more; the dialog opens by itself
// once per window session.
import { lazy, useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from '../ui/toast';
import { errorText, isInDesktopShell, listenWhileMounted } from '../../bridge';
import { RecordingStatus, useRecordingState } from '../../contexts/RecordingStateContext';
import { useSidebar } from '../../contexts/SidebarContext';
import { MeetingSaveService } from '../../services/meetingSave';
import { RecoveryStore } from '../../services/recoveryStore';
import { OnFirstUse } from '../ui/OnFirstUse';
import {
  joinRecoverable,
  loadPreview,
  recoverMeeting,
  SHOWN_KEY,
  type Preview,
  type RecoverableMeeting,
} from '../../logic/recoverableMeetings';

// The dialog loads only when there is something to offer.
const RecoveryDialog = lazy(() => import('./RecoveryDialog').then((m) => ({ default: m.RecoveryDialog })));

const BUSY_STATUSES: readonly string[] = [
  RecordingStatus.STOPPING,
  RecordingStatus.PROCESSING_TRANSCRIPTS,
  RecordingStatus.SAVING,
];
const OPEN_AFTER_RECOVERY_MS = 2000;

function sessionFlag(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function useRecoverableMeetings() {
  const { isRecording, status, setStatus } = useRecordingState();
  const { refetchMeetings } = useSidebar();
  const navigate = useNavigate();
  const [meetings, setMeetings] = useState<RecoverableMeeting[]>([]);
  const [showRecoveryDialog, setShowRecoveryDialog] = useState(false);
  const meetingsRef = useRef(meetings);
  meetingsRef.current = meetings;
  const statusRef = useRef(status);
  statusRef.current = status;

  const idle = !isRecording && !BUSY_STATUSES.includes(status);
  // The back end joins the audio of interrupted recordings after its start;
  // once it has, the offers are read again (with their audio).
  const [joinsDone, setJoinsDone] = useState(0);
  useEffect(() => {
    if (!isInDesktopShell()) return;
    return listenWhileMounted('unfinished-recordings-finished', () => setJoinsDone((n) => n + 1));
  }, []);

  useEffect(() => {
    if (!idle || !isInDesktopShell()) return;
    let live = true;
    (async () => {
      await RecoveryStore.purgeSavedMeetings().catch(() => 0);
      await RecoveryStore.deleteOldMeetings(7);
      const [copies, interrupted, pending] = await Promise.all([
        RecoveryStore.getAllMeetings(),
        MeetingSaveService.getInterruptedRecordings().catch(() => []),
        MeetingSaveService.getPendingRecordingPostProcessing().catch(() => null),
      ]);
      const { offers, alreadySaved } = joinRecoverable(copies, interrupted ?? [], pending, Date.now());
      for (const copy of alreadySaved) await RecoveryStore.markMeetingSaved(copy.meetingId).catch(() => {});
      if (!live) return;
      setMeetings(offers);
      const flags = sessionFlag();
      if (offers.length > 0 && flags?.getItem(SHOWN_KEY) !== 'true') {
        flags?.setItem(SHOWN_KEY, 'true');
        setShowRecoveryDialog(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [idle, isRecording, status, joinsDone]);

  const closeDialog = useCallback(() => {
    setShowRecoveryDialog(false);
    if (meetingsRef.current.length === 0) sessionFlag()?.removeItem(SHOWN_KEY);
  }, []);

  const findOffer = (meetingId: string) => meetingsRef.current.find((m) => m.meetingId === meetingId);

  const onLoadPreview = useCallback(async (meetingId: string): Promise<Preview> => {
    const offer = findOffer(meetingId);
    return offer ? loadPreview(RecoveryStore, offer) : { segments: [], total: 0 };
  }, []);

  // The offer goes for good: the back end's recording (its audio and folder)
  // first, then the window's copy, so that a refusal leaves the offer whole.
  const onDelete = useCallback(async (meetingId: string) => {
    const offer = findOffer(meetingId);
    if (!offer) return;
    try {
      if (offer.interrupted) await MeetingSaveService.deleteInterruptedRecording(offer.interrupted.folderPath);
      if (offer.copy) await RecoveryStore.deleteMeeting(offer.copy.meetingId);
      const left = meetingsRef.current.filter((m) => m.meetingId !== meetingId);
      setMeetings(left);
      // Nothing left to offer: the dialog goes, and a later offer opens it again.
      if (left.length === 0) {
        setShowRecoveryDialog(false);
        sessionFlag()?.removeItem(SHOWN_KEY);
      }
    } catch (error) {
      toast.error('Failed to delete meeting', { description: errorText(error) || 'Unknown error occurred' });
      window.alert('Failed to delete meeting. Please try again.');
    }
  }, []);

  const onRecover = useCallback(
    async (meetingId: string) => {
      const offer = findOffer(meetingId);
      if (!offer) return;
      try {
        const outcome = await recoverMeeting(RecoveryStore, offer);
        if (outcome.languageFailed) {
          toast.warning('Could not apply default summary language', {
            description: 'The recovered meeting was saved, but the default summary language was not applied.',
          });
        }
        if (outcome.cleanupPending) {
          toast.warning('Recovery cache cleanup pending', {
            description: 'The meeting was saved. Pelko will retry removing its recovery copy at next startup.',
          });
        }
        // The recording this unlocked no longer needs attention.
        if (offer.tokenPending && statusRef.current === RecordingStatus.ERROR) setStatus(RecordingStatus.IDLE);
        setMeetings((list) => list.filter((m) => m.meetingId !== meetingId));
        const path = `/meeting-details?id=${encodeURIComponent(outcome.meetingId)}`;
        toast.success('Meeting recovered successfully!', {
          description: outcome.alreadySaved
            ? 'This meeting had already been saved; its recovery copy was removed.'
            : outcome.withAudio
              ? 'Transcripts and audio recovered'
              : 'Transcripts recovered (no audio available)',
          duration: 10_000,
          action: { label: 'View Meeting', onClick: () => navigate(path) },
        });
        await refetchMeetings().catch(() => {});
        setShowRecoveryDialog(false);
        setTimeout(() => navigate(path), OPEN_AFTER_RECOVERY_MS);
      } catch (error) {
        toast.error('Failed to recover meeting', { description: errorText(error) || 'Unknown error occurred' });
        window.alert('Failed to recover meeting. Please try again.');
      }
    },
    [navigate, refetchMeetings, setStatus],
  );

  return { recoverableMeetings: meetings, showRecoveryDialog, setShowRecoveryDialog, closeDialog, onRecover, onDelete, onLoadPreview };
}

/** The home page's offer of interrupted meetings: the check and its dialog. */
export function InterruptedMeetingsRecovery() {
  const { recoverableMeetings, showRecoveryDialog, closeDialog, onRecover, onDelete, onLoadPreview } =
    useRecoverableMeetings();
  return (
    <OnFirstUse when={showRecoveryDialog}>
      <RecoveryDialog
        open={showRecoveryDialog}
        onClose={closeDialog}
        meetings={recoverableMeetings}
        onRecover={onRecover}
        onDelete={onDelete}
        onLoadPreview={onLoadPreview}
      />
    </OnFirstUse>
  );
}
