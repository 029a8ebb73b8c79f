import { lazy, Suspense, useId, type ComponentType, type CSSProperties, type LazyExoticComponent, type ReactNode } from 'react';
import { focusRing } from '../../components/ui/styles';
import type { DesignPageName } from './names';

export const DESIGN_PAGES: Record<DesignPageName, string> = {
  hitl: 'Human review',
  learning: 'Learning',
  report: 'Report',
  speakers: 'Speakers',
  tour: 'Tour',
};


/** The swatched tokens; each is written in its own foreground colour. */
const SWATCHES = ['background', 'card', 'primary', 'secondary', 'muted', 'accent', 'destructive'] as const;
const foregroundOf = (token: (typeof SWATCHES)[number]) => (token === 'background' ? 'foreground' : `${token}-foreground`);

// Each line names the style it is set in: size in px / weight.
const TYPE_SCALE = [
  { text: 'Display — text-2xl font-semibold — 24 / 600', className: 'text-2xl font-semibold' },
  { text: 'Heading 1 — text-xl font-semibold — 20 / 600', className: 'text-xl font-semibold' },
  { text: 'Heading 2 — text-lg font-medium — 18 / 500', className: 'text-lg font-medium' },
  { text: 'Body — text-[15px] — 15 / 400. The quick brown fox jumps over the lazy dog.', className: 'text-[15px]' },
  { text: 'Small — text-sm — 14 / 400, muted.', className: 'text-sm text-muted-foreground' },
  { text: 'Caption — text-xs — 12 / 400, muted.', className: 'text-xs text-muted-foreground' },
];

const BUTTON_BASE = `inline-flex h-9 items-center rounded-md px-4 text-sm font-medium ${focusRing}`;
const BUTTONS = [
  { label: 'Primary', className: 'bg-primary text-primary-foreground hover:bg-primary/90' },
  { label: 'Secondary', className: 'bg-secondary text-secondary-foreground hover:bg-secondary/80' },
  { label: 'Outline', className: 'border border-input bg-background hover:bg-accent hover:text-accent-foreground' },
  { label: 'Ghost', className: 'hover:bg-accent hover:text-accent-foreground' },
  { label: 'Destructive', className: 'bg-destructive text-destructive-foreground hover:bg-destructive/90' },
];

type Theme = 'light' | 'dark';

// The style sheet's light values, set on the light column itself: with the
// application in its dark theme the class "dark" sits on the document root,
// and every element below it would otherwise inherit the dark values. Keep
// these in step with the :root block of globals.css.
const LIGHT_TOKENS: Record<string, string> = {
  '--background': '0 0% 100%',
  '--foreground': '222 47% 11%',
  '--card': '0 0% 100%',
  '--card-foreground': '222 47% 11%',
  '--popover': '0 0% 100%',
  '--popover-foreground': '222 47% 11%',
  '--primary': '225 100% 56%',
  '--primary-foreground': '0 0% 100%',
  '--secondary': '240 5% 96%',
  '--secondary-foreground': '222 47% 11%',
  '--muted': '240 5% 96%',
  '--muted-foreground': '240 4% 44%',
  '--accent': '225 100% 96%',
  '--accent-foreground': '225 70% 40%',
  '--destructive': '0 84% 48%',
  '--destructive-foreground': '0 0% 100%',
  '--border': '240 5% 90%',
  '--input': '240 5% 56%',
  '--ring': '225 100% 56%',
  '--link': '225 100% 56%',
  '--chart-1': '225 100% 56%',
  '--chart-2': '173 58% 39%',
  '--chart-3': '262 60% 55%',
  '--chart-4': '43 74% 66%',
  '--chart-5': '340 75% 55%',
};

// The dark column needs only the class: the dark values are declared for any
// element carrying it, and they win over what the root hands down.
const COLUMN_STYLE: Record<Theme, CSSProperties> = {
  light: { ...LIGHT_TOKENS, colorScheme: 'light' } as CSSProperties,
  dark: { colorScheme: 'dark' },
};

/**
 * A heading of the sheet. The sheet is drawn twice; only the first copy's
 * headings are the page's outline at their own level, the second copy's sit
 * one level lower under its own title, so the page keeps a single h1.
 */
function Heading({ level, className, children }: { level: 1 | 2 | 3; className: string; children: ReactNode }) {
  const Tag = `h${level}` as const;
  return <Tag className={className}>{children}</Tag>;
}

function Section({ title, level, children }: { title: string; level: 2 | 3; children: ReactNode }) {
  return (
    <section className="space-y-3">
      <Heading level={level} className="text-sm font-semibold">
        {title}
      </Heading>
      {children}
    </section>
  );
}

function Chip({ children }: { children: ReactNode }) {
  return <span className="rounded-full border bg-accent px-2 py-0.5 text-xs font-medium text-accent-foreground">{children}</span>;
}

function Sheet({ theme, outline }: { theme: Theme; outline: 'page' | 'nested' }) {
  const inputId = useId();
  const captionId = useId();
  const level = outline === 'page' ? 2 : 3;
  return (
    <section
      aria-labelledby={captionId}
      data-testid={`design-sheet-${theme}`}
      className={`${theme === 'dark' ? 'dark ' : ''}space-y-8 rounded-xl border bg-background p-6 text-foreground`}
      style={COLUMN_STYLE[theme]}
    >
      <header className="space-y-1">
        <p id={captionId} className="text-xs font-medium tracking-wide text-muted-foreground uppercase">
          {theme} theme
        </p>
        <Heading level={outline === 'page' ? 1 : 2} className="text-2xl font-semibold">
          Pelko design system
        </Heading>
        <p className="text-sm text-muted-foreground">Brand-anchored tokens · dovrane #1E56FF · verify light + dark coherence.</p>
      </header>

      <Section title="Color tokens" level={level}>
        <ul className="grid grid-cols-2 gap-2">
          {SWATCHES.map((token) => (
            <li
              key={token}
              className="rounded-md border px-3 py-2 text-sm font-medium"
              style={{ background: `hsl(var(--${token}))`, color: `hsl(var(--${foregroundOf(token)}))` }}
            >
              {token} token
            </li>
          ))}
        </ul>
      </Section>

      <Section title="Typography" level={level}>
        <div className="space-y-2">
          {TYPE_SCALE.map((line) => (
            <p key={line.text} className={line.className}>
              {line.text}
            </p>
          ))}
        </div>
      </Section>

      <Section title="Buttons" level={level}>
        <div className="flex flex-wrap gap-2">
          {BUTTONS.map((b) => (
            <button key={b.label} type="button" className={`${BUTTON_BASE} ${b.className}`}>
              {b.label}
            </button>
          ))}
        </div>
      </Section>

      <Section title="Surfaces" level={level}>
        <div className="space-y-3">
          <div className="rounded-lg border bg-card p-4 text-card-foreground shadow-sm">
            <div className="flex items-center gap-2">
              <span aria-hidden className="size-2 rounded-full bg-primary" />
              <p className="font-medium">Meeting summary</p>
            </div>
            <p className="mt-1 text-sm text-muted-foreground">Source-linked draft, awaiting your approval.</p>
            <div className="mt-3 flex flex-wrap gap-2">
              <Chip>AI-generated</Chip>
              <Chip>review required</Chip>
            </div>
          </div>
          <div className="space-y-3 rounded-lg border bg-card p-4 text-card-foreground shadow-sm">
            <div className="space-y-1.5">
              <label htmlFor={inputId} className="text-sm font-medium">
                Meeting title
              </label>
              <input
                id={inputId}
                type="text"
                placeholder="Weekly product sync"
                className={`h-9 w-full rounded-md border border-input bg-background px-3 text-sm placeholder:text-muted-foreground ${focusRing}`}
              />
            </div>
            <p className="flex items-center gap-2 text-sm">
              <span aria-hidden className="size-2 animate-pulse rounded-full bg-red-500" />
              Recording · 02:44
            </p>
          </div>
        </div>
      </Section>
    </section>
  );
}

/**
 * The design-system sheet, once in each theme side by side, so that a token
 * change can be judged in both at a glance whatever theme the window shows.
 */
export default function DesignPage() {
  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <div className="@container mx-auto max-w-6xl p-8">
        <div className="grid gap-6 @3xl:grid-cols-2">
          <Sheet theme="light" outline="page" />
          <Sheet theme="dark" outline="nested" />
        </div>
      </div>
    </div>
  );
}

// The previews mount real components with their libraries; they load only when opened.
const SUB_PAGES: Record<keyof typeof DESIGN_PAGES, LazyExoticComponent<ComponentType>> = {
  hitl: lazy(() => import('./hitl/page')),
  learning: lazy(() => import('./learning/page')),
  report: lazy(() => import('./report/page')),
  speakers: lazy(() => import('./speakers/page')),
  tour: lazy(() => import('./tour/page')),
};

export function DesignSubPage({ page }: { page: keyof typeof DESIGN_PAGES }) {
  const Preview = SUB_PAGES[page];
  return (
    <Suspense fallback={<div className="h-full" />}>
      <Preview />
    </Suspense>
  );
}
