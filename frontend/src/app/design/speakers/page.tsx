// The speakers panel and the per-row speaker chips on fixed turns: every state
// the view can be in, including the hard cases of mapping turns onto rows.
import { SpeakerChips } from '../../../components/speakers/SpeakerChips';
import { SpeakersPanel } from '../../../components/speakers/SpeakersPanel';
import { hasCrosstalk, speakersForSegment, speakerTalkTime } from '../../../logic/speakerMath';
import type { SpeakersState } from '../../../hooks/useSpeakerDiarization';
import type { SpeakerTurn } from '../../../services/diarization';
import { PreviewFrame } from '../preview';

const turn = (speaker_label: string, start_ms: number, end_ms: number): SpeakerTurn => ({
  speaker_label,
  start_ms,
  end_ms,
  confidence: null,
});

// 96 seconds, three voices; Speaker 1 and Speaker 3 talk at once from 50 s to 52 s.
const TURNS: SpeakerTurn[] = [
  turn('Speaker 1', 0, 18_000),
  turn('Speaker 2', 18_000, 40_000),
  turn('Speaker 1', 40_000, 52_000),
  turn('Speaker 3', 50_000, 66_000),
  turn('Speaker 2', 66_000, 80_000),
  turn('Speaker 3', 80_000, 96_000),
];

const ORDER = speakerTalkTime(TURNS).map((row) => row.label);

const ROWS: { start: number | null; end: number | null; text: string; note: string }[] = [
  { start: 3, end: 12, text: 'Let’s start with the numbers from last week.', note: 'inside one turn' },
  { start: 14, end: 24, text: 'So that is settled. — Right, on to the venue.', note: 'spans a handover: two speakers, but NOT at the same time' },
  { start: 49, end: 55, text: 'Wait, can I — sorry, go ahead.', note: 'genuinely simultaneous speech' },
  { start: null, end: null, text: 'An imported line without timings.', note: 'no timestamps: nothing is claimed' },
];

const OTHER_STATES: { title: string; state: SpeakersState }[] = [
  { title: 'ready', state: { kind: 'ready' } },
  { title: 'modelsMissing', state: { kind: 'modelsMissing' } },
  { title: 'noAudio', state: { kind: 'noAudio' } },
  { title: 'done, no turns', state: { kind: 'done', diarizedAt: '2026-07-16 15:20:00', turns: [] } },
];

function rowTime(seconds: number | null): string {
  if (seconds === null) return '[--:--]';
  const two = (n: number) => String(n).padStart(2, '0');
  return `[${two(Math.floor(seconds / 60))}:${two(Math.floor(seconds % 60))}]`;
}

const nothing = () => {};

export default function SpeakersPreviewPage() {
  return (
    <PreviewFrame
      eyebrow="Design preview"
      title="Speakers and talk time"
      lead="Fixture data. Every state the view can be in, so it can be checked without a recording."
    >
      <SpeakersPanel
        state={{ kind: 'done', diarizedAt: '2026-07-16 15:20:00', turns: TURNS }}
        busy={false}
        onRun={nothing}
        onGetModels={nothing}
      />

      <section aria-labelledby="preview-rows-heading" className="space-y-3">
        <h2 id="preview-rows-heading" className="text-lg font-medium">
          Transcript rows
        </h2>
        <ul className="divide-y rounded-lg border bg-card text-card-foreground">
          {ROWS.map((row) => {
            const span = { start: row.start, end: row.end };
            return (
              <li key={row.note} className="flex gap-3 px-4 py-3">
                <span className="shrink-0 pt-0.5 font-mono text-xs text-muted-foreground tabular-nums">{rowTime(row.start)}</span>
                <div className="min-w-0 flex-1">
                  <SpeakerChips speakers={speakersForSegment(span, TURNS)} order={ORDER} crosstalk={hasCrosstalk(span, TURNS)} />
                  <p className="text-sm">{row.text}</p>
                  <p className="mt-1 text-xs text-muted-foreground italic">{row.note}</p>
                </div>
              </li>
            );
          })}
        </ul>
      </section>

      <section aria-labelledby="preview-states-heading" className="space-y-3">
        <h2 id="preview-states-heading" className="text-lg font-medium">
          The remaining states
        </h2>
        <div className="grid gap-4 md:grid-cols-2">
          {OTHER_STATES.map(({ title, state }) => (
            <div key={title} className="space-y-1.5">
              <p className="font-mono text-xs text-muted-foreground">{title}</p>
              <SpeakersPanel state={state} busy={false} onRun={nothing} onGetModels={nothing} />
            </div>
          ))}
        </div>
      </section>
    </PreviewFrame>
  );
}
