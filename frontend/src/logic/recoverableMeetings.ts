// What the recovery dialog offers and how an offer is saved. Two sources feed
// it: the window's crash-recovery copies (a recording whose meeting never
// reached the database) and the recordings the back end found interrupted at
// its start (its process ended while they ran; their folder holds the audio
// and the back end's own transcript). A recording can be in both: it is then
// offered once, saved with the longer of the two transcripts and with its
// folder and audio.
//
// A recording is saved once. A copy keeps the completion token of its stopped
// recording: when the back end still holds that token, the copy is saved with
// it (which also brings the folder and audio); when the back end reports the
// token already saved, the copy is not saved again, only retired.
import { applyDefaultSummaryLanguage } from '../services/config';
import type { TranscriptEntry } from '../services/liveTranscript';
import {
  MeetingSaveService,
  withRetry,
  type InterruptedRecording,
  type InterruptedSegment,
  type PendingPostProcessing,
  type SavedSegment,
} from '../services/meetingSave';
import { completionQueue } from '../services/recordingCompletionQueue';
import { type RecoveryMeeting, type RecoveryStoreApi, type RecoveryTranscript } from '../services/recoveryStore';

export const MAX_AGE_MS = 7 * 24 * 3_600_000;
/** A copy touched this recently may still be written to. */
export const MIN_AGE_MS = 2_000;
export const PREVIEW_SIZE = 10;
export const SHOWN_KEY = 'recovery_dialog_shown';

/** One recording the dialog offers. */
export interface RecoverableMeeting {
  /** The copy's id, or "interrupted:" and the folder for a recording only the back end knows. */
  meetingId: string;
  title: string;
  startTime: number;
  lastUpdated: number;
  transcriptCount: number;
  /** Saving it brings its folder and audio. */
  hasAudio: boolean;
  copy: RecoveryMeeting | null;
  interrupted: InterruptedRecording | null;
  /** The back end still holds this copy's completion token, unsaved. */
  tokenPending: boolean;
}

/** A preview line's source. */
export interface PreviewSegment {
  text: string;
  timestamp?: string;
  audio_start_time?: number;
}

export interface Preview {
  segments: PreviewSegment[];
  total: number;
}

const INTERRUPTED_PREFIX = 'interrupted:';

function interruptedSegments(recording: InterruptedRecording | null): InterruptedSegment[] {
  const list = recording?.transcripts?.segments;
  return Array.isArray(list) ? [...list].sort((a, b) => a.sequence_id - b.sequence_id) : [];
}

/**
 * The offers: the copies between 2 seconds and 7 days old joined with the
 * back end's interrupted recordings by folder, the most recent first. A copy
 * whose token the back end reports saved is left out (the caller retires it).
 */
export function joinRecoverable(
  copies: readonly RecoveryMeeting[],
  interrupted: readonly InterruptedRecording[],
  pending: PendingPostProcessing | null,
  now: number,
): { offers: RecoverableMeeting[]; alreadySaved: RecoveryMeeting[] } {
  const alreadySaved: RecoveryMeeting[] = [];
  const offers: RecoverableMeeting[] = [];
  const byFolder = new Map<string, RecoveryMeeting>();
  for (const copy of copies) {
    const age = now - copy.lastUpdated;
    if (!(age < MAX_AGE_MS && age > MIN_AGE_MS)) continue;
    const tokenKnown = !!copy.completionToken && pending?.completionToken === copy.completionToken;
    if (tokenKnown && pending!.persisted) {
      alreadySaved.push(copy);
      continue;
    }
    const tokenPending = tokenKnown && !pending!.persisted;
    if (copy.folderPath) byFolder.set(copy.folderPath, copy);
    offers.push({
      meetingId: copy.meetingId,
      title: copy.title,
      startTime: copy.startTime,
      lastUpdated: copy.lastUpdated,
      transcriptCount: copy.transcriptCount,
      hasAudio: tokenPending && !!copy.folderPath,
      copy,
      interrupted: null,
      tokenPending,
    });
  }
  for (const recording of interrupted) {
    const count = interruptedSegments(recording).length;
    const copy = byFolder.get(recording.folderPath);
    const offer = copy ? offers.find((o) => o.copy === copy) : undefined;
    if (offer) {
      offer.interrupted = recording;
      offer.hasAudio = offer.hasAudio || recording.hasAudio || recording.audioPending;
      offer.transcriptCount = Math.max(offer.transcriptCount, count);
      continue;
    }
    const created = Date.parse(recording.createdAt);
    const when = Number.isFinite(created) ? created : now;
    offers.push({
      meetingId: INTERRUPTED_PREFIX + recording.folderPath,
      title: recording.meetingName || 'Recovered meeting',
      startTime: when,
      lastUpdated: when,
      transcriptCount: count,
      // Audio still being joined reaches the saved meeting's folder all the same.
      hasAudio: recording.hasAudio || recording.audioPending,
      copy: null,
      interrupted: recording,
      tokenPending: false,
    });
  }
  offers.sort((a, b) => b.lastUpdated - a.lastUpdated);
  return { offers, alreadySaved };
}

const fromCopy = (r: RecoveryTranscript, position: number, now: number): TranscriptEntry => ({
  id: r.id !== undefined && r.id !== null ? String(r.id) : `${now}-${position}`,
  text: r.text,
  timestamp: r.timestamp,
  sequence_id: typeof r.sequenceId === 'number' ? r.sequenceId : position,
  chunk_start_time: r.chunk_start_time ?? 0,
  is_partial: r.is_partial ?? false,
  confidence: r.confidence ?? 0,
  audio_start_time: r.audio_start_time,
  audio_end_time: r.audio_end_time,
  duration: r.duration,
});

const fromInterrupted = (s: InterruptedSegment): TranscriptEntry => ({
  id: s.id,
  text: s.text,
  timestamp: s.display_time,
  sequence_id: s.sequence_id,
  chunk_start_time: s.audio_start_time,
  is_partial: false,
  confidence: s.confidence,
  audio_start_time: s.audio_start_time,
  audio_end_time: s.audio_end_time,
  duration: s.duration,
});

export async function loadPreview(store: RecoveryStoreApi, offer: RecoverableMeeting): Promise<Preview> {
  const copied = offer.copy ? await store.getTranscripts(offer.copy.meetingId) : [];
  const reported = interruptedSegments(offer.interrupted);
  if (reported.length > copied.length) {
    return { segments: reported.slice(0, PREVIEW_SIZE).map(fromInterrupted), total: reported.length };
  }
  return { segments: copied.slice(0, PREVIEW_SIZE), total: offer.copy ? await store.getTranscriptCount(offer.copy.meetingId) : 0 };
}

export interface RecoveryOutcome {
  meetingId: string;
  withAudio: boolean;
  /** The copy could not be retired; the next opening's purge removes it. */
  cleanupPending: boolean;
  /** The default summary language could not be applied. */
  languageFailed: boolean;
  /** The save had been made before; nothing was saved again. */
  alreadySaved: boolean;
}

/** The segments to save: the longer of the copy's and the back end's transcript. */
async function segmentsOf(store: RecoveryStoreApi, offer: RecoverableMeeting, now: number): Promise<TranscriptEntry[]> {
  const copied = offer.copy ? (await store.getTranscripts(offer.copy.meetingId)).map((r, i) => fromCopy(r, i, now)) : [];
  const reported = interruptedSegments(offer.interrupted).map(fromInterrupted);
  return reported.length > copied.length ? reported : copied;
}

/**
 * Writes a recording only the back end knows into the recovery store before it
 * is handed over: handing it over marks its folder so the back end never
 * offers it again, and a save that then fails must still find it here.
 */
async function keepCopy(store: RecoveryStoreApi, offer: RecoverableMeeting, segments: TranscriptEntry[], now: number) {
  const meetingId = `meeting-${now}`;
  await store.saveMeetingMetadata({
    meetingId,
    title: offer.title,
    startTime: offer.startTime,
    lastUpdated: offer.lastUpdated,
    transcriptCount: 0,
    savedToSQLite: false,
    folderPath: offer.interrupted!.folderPath,
  });
  for (const s of segments) {
    await store.saveTranscript(meetingId, {
      text: s.text,
      timestamp: s.timestamp,
      source: 'Audio',
      sequence_id: s.sequence_id,
      chunk_start_time: s.chunk_start_time,
      is_partial: false,
      confidence: s.confidence,
      audio_start_time: s.audio_start_time ?? 0,
      audio_end_time: s.audio_end_time ?? 0,
      duration: s.duration ?? 0,
    });
  }
  const copy = await store.getMeetingMetadata(meetingId);
  if (!copy) throw new Error('The recording could not be kept for recovery');
  return copy;
}

/**
 * Saves an offered recording as a meeting. Throws with the reason when
 * nothing was saved.
 */
export async function recoverMeeting(
  store: RecoveryStoreApi,
  offer: RecoverableMeeting,
  now: number = Date.now(),
): Promise<RecoveryOutcome> {
  if (offer.copy && !(await store.getMeetingMetadata(offer.copy.meetingId))) throw new Error('Meeting metadata not found');
  const segments = await segmentsOf(store, offer, now);
  const pending = await MeetingSaveService.getPendingRecordingPostProcessing().catch(() => null);
  let copy = offer.copy;
  let token: string | null = null;
  let withAudio = false;

  if (copy?.completionToken && pending?.completionToken === copy.completionToken) {
    token = copy.completionToken;
    withAudio = !!copy.folderPath;
    if (pending.persisted && pending.meetingId) {
      // Saved before the window lost track of it: retire, never save again.
      await withRetry(() => MeetingSaveService.acknowledgeRecordingPostProcessing(token!));
      completionQueue.complete(token);
      const cleanupPending = await store.markMeetingSaved(copy.meetingId).then(
        () => false,
        () => true,
      );
      return { meetingId: pending.meetingId, withAudio, cleanupPending, languageFailed: false, alreadySaved: true };
    }
  } else if (offer.interrupted) {
    const audio = offer.interrupted.hasAudio || offer.interrupted.audioPending;
    if (segments.length === 0 && !audio) throw new Error('No transcripts found for this meeting');
    copy ??= await keepCopy(store, offer, segments, now);
    const handed = await MeetingSaveService.recoverInterruptedRecording(offer.interrupted.folderPath);
    token = handed.completionToken;
    withAudio = audio;
    await store.saveMeetingMetadata({ ...copy, folderPath: handed.folderPath, completionToken: token });
  }
  if (!token && segments.length === 0) throw new Error('No transcripts found for this meeting');

  const title = copy?.title ?? offer.title;
  const saved: SavedSegment[] = segments;
  const reply = await MeetingSaveService.saveMeeting(title, saved, null, token);
  const meetingId = reply?.meeting_id;
  if (!meetingId) throw new Error('No meeting ID received from save operation');
  if (token) {
    await withRetry(() => MeetingSaveService.acknowledgeRecordingPostProcessing(token!));
    completionQueue.complete(token);
  }

  let languageFailed = false;
  try {
    await applyDefaultSummaryLanguage(meetingId);
  } catch {
    languageFailed = true;
  }
  let cleanupPending = false;
  if (copy) {
    try {
      await store.markMeetingSaved(copy.meetingId);
    } catch {
      cleanupPending = true;
    }
  }
  return { meetingId, withAudio, cleanupPending, languageFailed, alreadySaved: false };
}

/** "[<time>] <text>": the local time of a full date, else MM:SS of the start, else "--:--". */
export function previewLine(segment: PreviewSegment): string {
  const parsed = segment.timestamp ? Date.parse(segment.timestamp) : NaN;
  let time = '--:--';
  if (Number.isFinite(parsed)) {
    time = new Date(parsed).toLocaleTimeString();
  } else if (typeof segment.audio_start_time === 'number' && Number.isFinite(segment.audio_start_time)) {
    const whole = Math.floor(segment.audio_start_time);
    time = `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
  }
  return `[${time}] ${segment.text}`;
}

const UNITS: [Intl.RelativeTimeFormatUnit, number][] = [
  ['year', 365 * 86_400_000],
  ['month', 30 * 86_400_000],
  ['week', 7 * 86_400_000],
  ['day', 86_400_000],
  ['hour', 3_600_000],
  ['minute', 60_000],
  ['second', 1000],
];

/** "5 minutes ago". */
export function relativeAge(then: number, now: number = Date.now()): string {
  const elapsed = now - then;
  const format = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
  for (const [unit, size] of UNITS) {
    if (Math.abs(elapsed) >= size || unit === 'second') return format.format(-Math.round(elapsed / size), unit);
  }
  return format.format(0, 'second');
}

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
