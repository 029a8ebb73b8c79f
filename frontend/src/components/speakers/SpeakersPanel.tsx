// The "Speakers" panel of a saved meeting: whether its voices can be
// separated, the one-time model download, the separation run, and how long
// each voice spoke.
import { useId } from 'react';
import { Loader2, Users } from 'lucide-react';
import type { SpeakerDiarization, SpeakersState } from '../../hooks/useSpeakerDiarization';
import type { SpeakerTurn } from '../../services/diarization';
import { focusRing } from '../ui/styles';
import { speakerBarClass, speakerColorVars, speakerDotClass } from './SpeakerChips';
import { countVoices, formatSpeakingTime, speakerTalkTime } from '../../logic/speakerMath';

export interface SpeakersPanelProps {
  state: SpeakersState | null;
  onRun: () => void;
  onGetModels: () => void;
  busy: boolean;
}

const actionButton = `inline-flex items-center gap-1.5 rounded-md border border-input px-3 py-1 text-xs font-medium hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`;

export function SpeakersPanel({ state, onRun, onGetModels, busy }: SpeakersPanelProps) {
  const headingId = useId();
  if (!state) return null;

  let action: { label: string; busyLabel: string; onClick: () => void } | null = null;
  if (state.kind === 'modelsMissing') action = { label: 'Download models (35 MB)', busyLabel: 'Downloading…', onClick: onGetModels };
  if (state.kind === 'ready') action = { label: 'Identify speakers', busyLabel: 'Analysing…', onClick: onRun };

  return (
    <section
      aria-labelledby={headingId}
      aria-busy={busy || undefined}
      className="rounded-lg border bg-card p-3 text-card-foreground"
      data-testid="speakers-panel"
    >
      <div className="mb-2 flex items-center justify-between gap-2">
        <h2 id={headingId} className="flex items-center gap-2 text-sm font-semibold">
          <Users aria-hidden className="size-4 text-muted-foreground" />
          Speakers
        </h2>
        {action && (
          <button type="button" className={actionButton} disabled={busy} onClick={action.onClick}>
            {busy && <Loader2 aria-hidden className="size-3 animate-spin" />}
            {busy ? action.busyLabel : action.label}
          </button>
        )}
      </div>
      <PanelBody state={state} />
    </section>
  );
}

const bodyText = 'text-xs leading-relaxed text-muted-foreground';

function PanelBody({ state }: { state: SpeakersState }) {
  switch (state.kind) {
    case 'noAudio':
      return (
        <p className={bodyText}>
          This meeting kept no audio, so speakers cannot be separated. Recordings saved as transcripts only have
          nothing left to analyse.
        </p>
      );
    case 'modelsMissing':
      return (
        <p className={bodyText}>
          Separating speakers needs two small models that are not on this machine yet. They are downloaded once and
          then run entirely on-device.
        </p>
      );
    case 'ready':
      return (
        <p className={bodyText}>
          Speakers have not been separated for this meeting yet. The pass runs on-device over the saved recording and
          does not change the transcript.
        </p>
      );
    case 'done':
      return <TalkTime diarizedAt={state.diarizedAt} turns={state.turns} />;
  }
}

function TalkTime({ diarizedAt, turns }: { diarizedAt: string; turns: readonly SpeakerTurn[] }) {
  const rows = speakerTalkTime(turns);
  if (rows.length === 0) {
    return (
      <p className={bodyText}>
        {`Analysed on ${diarizedAt.slice(0, 10)} and no distinct speakers were separated. That is the expected result for a single-voice recording, and can also happen when voices are too similar or the audio is too noisy to tell apart.`}
      </p>
    );
  }
  const order = rows.map((r) => r.label);
  const voices = countVoices(turns);
  return (
    <>
      <ul className="space-y-1.5" aria-label="Speaking time by speaker">
        {rows.map((row) => {
          const percent = Math.round(row.shareOfSpeech * 100);
          return (
            <li key={row.label} style={speakerColorVars(row.label, order)} className="flex items-center gap-2 text-xs">
              <span aria-hidden className={`size-2.5 shrink-0 rounded-full ${speakerDotClass}`} />
              <span className="w-24 shrink-0 truncate font-medium" title={row.label}>
                {row.label}
              </span>
              <span aria-hidden className="h-2 min-w-8 flex-1 overflow-hidden rounded-full bg-muted">
                <span
                  className={`block h-full rounded-full ${speakerBarClass}`}
                  style={{ width: `${Math.max(row.shareOfSpeech * 100, 1)}%` }}
                />
              </span>
              <span className="shrink-0 tabular-nums text-muted-foreground">{formatSpeakingTime(row.ms)}</span>
              <span className="w-9 shrink-0 text-right tabular-nums text-muted-foreground">{`${percent}%`}</span>
            </li>
          );
        })}
      </ul>
      <p className={`mt-3 border-t pt-2 ${bodyText}`} data-testid="speakers-note">
        {`${voices} ${voices === 1 ? 'voice' : 'voices'} separated on-device, listed in the order they first spoke. This is a `}
        <strong className="font-semibold text-foreground">best-effort estimate</strong>
        {": how often it gets the speakers right has not been measured on recordings like yours, so check it before relying on it. Percentages are each speaker's share of the "}
        <em>speech</em>
        {", not of the meeting — people talk over each other, so shares of the meeting would add up to more than 100%. Speaking time describes the recording; it is not a measure of contribution. Labels are anonymous: matching a voice to a person is yours to do."}
      </p>
    </>
  );
}

/**
 * The speakers part of a meeting's transcript pane: the panel once the check
 * answered, and the failure of the last check, download or run with a retry.
 */
export function SpeakersArea({ diarization }: { diarization: SpeakerDiarization }) {
  const { state, error, busy, run, downloadModels, refresh } = diarization;
  if (!state && !error) return null;
  return (
    <div className="space-y-1.5">
      <SpeakersPanel state={state} busy={busy} onRun={() => void run()} onGetModels={() => void downloadModels()} />
      {error && (
        <p role="status" className="text-xs text-red-700 dark:text-red-300">
          {`Speakers could not be checked: ${error} `}
          <button type="button" className={`rounded underline underline-offset-2 ${focusRing}`} onClick={() => void refresh()}>
            Try again
          </button>
        </p>
      )}
    </div>
  );
}
