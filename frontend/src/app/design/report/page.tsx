// A static mock-up of a meeting report, for judging the layout and the
// review labels; nothing on it acts.
import type { ReactNode } from 'react';
import { Check, CheckCircle2, Download, FileText, Layers, ListChecks, MessageSquareText, Sparkles } from 'lucide-react';
import { AiPill } from '../../../components/review/ReviewControls';
import { focusRing } from '../../../components/ui/styles';

const MEETING_SECONDS = 42 * 60;

const TAKEAWAYS = [
  { text: 'The pilot moves to three stores in October instead of one.', at: '04:12' },
  { text: 'Support hours stay unchanged until the new hires start.', at: '17:40' },
  { text: 'Pricing is decided in the next meeting, with the survey results.', at: '33:05' },
];

const ACTIONS = [
  { text: 'Send the store list to logistics', owner: 'AK', due: 'Due Friday', at: '06:30', done: true },
  { text: 'Draft the survey questions', owner: 'JL', due: 'Due next Tuesday', at: '21:14', done: false },
  { text: 'Book the review with finance', owner: 'MR', due: 'No due date', at: '38:52', done: false },
];

const CHAPTERS = [
  { start: 0, title: 'Where the pilot stands' },
  { start: 9 * 60, title: 'Staffing and support hours' },
  { start: 24 * 60, title: 'Customer survey' },
  { start: 34 * 60, title: 'Pricing and next steps' },
];

const LINES = [
  { at: '00:04', speaker: 'A', text: 'Thanks for joining — let’s start with where the pilot stands.' },
  { at: '00:19', speaker: 'B', text: 'The first store is live and the numbers look steady.' },
  { at: '00:41', speaker: 'C', text: 'Then I’d argue for three stores before the winter.' },
];

const clock = (seconds: number) =>
  `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;

function TimeChip({ at }: { at: string }) {
  return <span className="shrink-0 rounded-full border px-2 py-0.5 font-mono text-xs text-muted-foreground tabular-nums">{at}</span>;
}

function Figure({ label, value, detail }: { label: string; value: string; detail?: string }) {
  return (
    <div className="rounded-lg border bg-card px-4 py-3 text-card-foreground shadow-xs">
      <dt className="text-xs font-medium text-muted-foreground">{label}</dt>
      <dd className="text-xl font-semibold tabular-nums">{value}</dd>
      {detail && <dd className="text-xs text-muted-foreground">{detail}</dd>}
    </div>
  );
}

function Panel({ icon, title, count, children }: { icon: ReactNode; title: string; count?: number; children: ReactNode }) {
  return (
    <section className="rounded-xl border bg-card p-5 text-card-foreground shadow-sm">
      <div className="mb-3 flex flex-wrap items-center gap-2">
        <span aria-hidden className="text-primary">
          {icon}
        </span>
        <h2 className="text-base font-semibold">{title}</h2>
        {count !== undefined && <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground tabular-nums">{count}</span>}
        <span className="ml-auto">
          <AiPill />
        </span>
      </div>
      {children}
    </section>
  );
}

export default function ReportPreviewPage() {
  const done = ACTIONS.filter((a) => a.done).length;
  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <div className="mx-auto max-w-5xl space-y-6 p-8">
        <header className="flex flex-col gap-4 md:flex-row md:items-end md:justify-between">
          <div>
            <p className="text-xs font-medium tracking-wide text-muted-foreground uppercase">Meeting report</p>
            <h1 className="mt-1 text-2xl font-semibold">Retail pilot — October rollout</h1>
            <p className="mt-1 text-sm text-muted-foreground">Thu, 16 Jul 2026 · 42 min · 3 speakers</p>
          </div>
          <div className="flex gap-2">
            <button type="button" className={`inline-flex items-center gap-1.5 rounded-md border border-input bg-background px-3 py-1.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground ${focusRing}`}>
              <Download aria-hidden className="size-4" />
              Export
            </button>
            <button type="button" className={`inline-flex items-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground hover:bg-primary/90 ${focusRing}`}>
              <CheckCircle2 aria-hidden className="size-4" />
              Approve all
            </button>
          </div>
        </header>

        <dl className="grid grid-cols-2 gap-3 md:grid-cols-4">
          <Figure label="Duration" value="42:06" />
          <Figure label="Words" value="5,880" detail="140 words per minute" />
          <Figure label="Segments" value="212" />
          <Figure label="Action items" value={String(ACTIONS.length)} detail={`${done} done`} />
        </dl>

        <Panel icon={<Sparkles className="size-4" />} title="Summary">
          <p className="rounded-lg bg-accent p-3 text-sm leading-relaxed text-accent-foreground">
            The team agreed to widen the retail pilot to three stores in October, keep support hours as they are until
            the new hires start, and decide pricing once the customer survey is back.
          </p>
        </Panel>

        <Panel icon={<Layers className="size-4" />} title="Key takeaways" count={TAKEAWAYS.length}>
          <ul className="space-y-2">
            {TAKEAWAYS.map((t) => (
              <li key={t.at} className="flex items-start justify-between gap-3 text-sm">
                <span>{t.text}</span>
                <TimeChip at={t.at} />
              </li>
            ))}
          </ul>
        </Panel>

        <Panel icon={<ListChecks className="size-4" />} title="Action items" count={ACTIONS.length}>
          <ul className="space-y-2">
            {ACTIONS.map((a) => (
              <li key={a.text} className="flex items-center gap-3 text-sm">
                <span
                  aria-label={a.done ? 'Done' : 'Open'}
                  role="img"
                  className={`flex size-5 shrink-0 items-center justify-center rounded-full border ${a.done ? 'border-primary bg-primary text-primary-foreground' : 'border-input'}`}
                >
                  {a.done && <Check aria-hidden className="size-3" />}
                </span>
                <span className={`min-w-0 flex-1 ${a.done ? 'text-muted-foreground line-through' : ''}`}>{a.text}</span>
                <span className="shrink-0 rounded-full bg-muted px-2 py-0.5 text-xs font-medium">{a.owner}</span>
                <span className="shrink-0 text-xs text-muted-foreground">{a.due}</span>
                <TimeChip at={a.at} />
              </li>
            ))}
          </ul>
        </Panel>

        <Panel icon={<FileText className="size-4" />} title="Topics & chapters" count={CHAPTERS.length}>
          <ol className="space-y-2">
            {CHAPTERS.map((c, i) => {
              const end = CHAPTERS[i + 1]?.start ?? MEETING_SECONDS;
              return (
                <li key={c.start} className="grid grid-cols-[3.5rem_1fr] items-center gap-x-3 gap-y-1 text-sm">
                  <span className="font-mono text-xs text-muted-foreground tabular-nums">{clock(c.start)}</span>
                  <span>{c.title}</span>
                  <span aria-hidden className="col-start-2 h-1.5 rounded-full bg-muted">
                    <span
                      className="block h-full rounded-full bg-primary"
                      style={{
                        marginLeft: `${(c.start / MEETING_SECONDS) * 100}%`,
                        width: `${((end - c.start) / MEETING_SECONDS) * 100}%`,
                      }}
                    />
                  </span>
                </li>
              );
            })}
          </ol>
        </Panel>

        <Panel icon={<MessageSquareText className="size-4" />} title="Transcript">
          <ul className="space-y-2">
            {LINES.map((l) => (
              <li key={l.at} className="flex items-start gap-3 text-sm">
                <span className="shrink-0 font-mono text-xs text-muted-foreground tabular-nums">{l.at}</span>
                <span className="flex size-5 shrink-0 items-center justify-center rounded-full bg-muted text-xs font-semibold">{l.speaker}</span>
                <span>{l.text}</span>
              </li>
            ))}
          </ul>
        </Panel>
      </div>
    </div>
  );
}
