// The speakers of the meeting shown: whether they can be separated, the
// one-time model download, the separation run and the stored turns.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import {
  diarizeMeeting,
  downloadDiarizationModels,
  getDiarizationAvailability,
  getSpeakerTurns,
  type SpeakerTurn,
} from '../services/diarization';

export type SpeakersState =
  | { kind: 'noAudio' }
  | { kind: 'modelsMissing' }
  | { kind: 'ready' }
  | { kind: 'done'; diarizedAt: string; turns: SpeakerTurn[] };

export interface SpeakerDiarization {
  /** Null while unknown, without a meeting, or after a failed check. */
  state: SpeakersState | null;
  /** The stored turns once separation ran, else an empty list. */
  turns: readonly SpeakerTurn[];
  /** A download or a run is in progress. */
  busy: boolean;
  /** Text of the last failure. */
  error: string | null;
  run: () => Promise<void>;
  downloadModels: () => Promise<void>;
  refresh: () => Promise<void>;
}

const NO_TURNS: readonly SpeakerTurn[] = [];

export function useSpeakerDiarization(meetingId: string | null | undefined): SpeakerDiarization {
  const [state, setState] = useState<SpeakersState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Replies are applied only to the meeting that asked: a new meeting (or
  // leaving the page) starts a new epoch, and of several checks of one
  // meeting only the latest one counts.
  const current = useRef<{ meetingId: string | null; epoch: number }>({ meetingId: null, epoch: 0 });
  const latestCheck = useRef(0);
  const isCurrent = (epoch: number) => current.current.epoch === epoch;

  const check = useCallback(async (id: string, epoch: number) => {
    const ticket = ++latestCheck.current;
    const stillWanted = () => isCurrent(epoch) && latestCheck.current === ticket;
    setError(null);
    try {
      const availability = await getDiarizationAvailability(id);
      if (availability.status !== 'done') {
        if (stillWanted()) setState({ kind: availability.status });
        return;
      }
      const turns = await getSpeakerTurns(id);
      if (stillWanted()) {
        setState({ kind: 'done', diarizedAt: availability.diarized_at ?? '', turns: Array.isArray(turns) ? turns : [] });
      }
    } catch (failure) {
      if (!stillWanted()) return;
      setError(errorText(failure));
      setState(null);
    }
  }, []);

  useEffect(() => {
    const epoch = current.current.epoch + 1;
    current.current = { meetingId: meetingId ?? null, epoch };
    setState(null);
    setError(null);
    setBusy(false);
    if (meetingId) void check(meetingId, epoch);
    return () => {
      current.current = { meetingId: null, epoch: epoch + 1 };
    };
  }, [meetingId, check]);

  const refresh = useCallback(async () => {
    const { meetingId: id, epoch } = current.current;
    setError(null);
    if (!id) {
      setState(null);
      return;
    }
    await check(id, epoch);
  }, [check]);

  // A download or a run, then a fresh check; its failure keeps the panel as it was.
  const act = useCallback(
    async (action: (id: string | null) => Promise<void>) => {
      const { meetingId: id, epoch } = current.current;
      setBusy(true);
      setError(null);
      try {
        await action(id);
        if (isCurrent(epoch) && id) await check(id, epoch);
      } catch (failure) {
        if (isCurrent(epoch)) setError(errorText(failure));
      } finally {
        if (isCurrent(epoch)) setBusy(false);
      }
    },
    [check],
  );

  const downloadModels = useCallback(() => act(() => downloadDiarizationModels()), [act]);

  const run = useCallback(async () => {
    if (!current.current.meetingId) return;
    await act((id) => diarizeMeeting(id!));
  }, [act]);

  return {
    state,
    turns: state?.kind === 'done' ? state.turns : NO_TURNS,
    busy,
    error,
    run,
    downloadModels,
    refresh,
  };
}
