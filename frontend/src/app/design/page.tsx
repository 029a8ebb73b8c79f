import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from 'react';
import { Link } from 'react-router-dom';
import { PageFrame, Card } from '../../components/ui/Card';

export const DESIGN_PAGES = {
  hitl: 'Human review',
  learning: 'Learning',
  report: 'Report',
  speakers: 'Speakers',
  tour: 'Tour',
} as const;


const TYPE_SCALE = [
  { name: 'Display', className: 'text-[24px] font-semibold' },
  { name: 'Heading 1', className: 'text-[20px] font-semibold' },
  { name: 'Heading 2', className: 'text-[18px] font-medium' },
  { name: 'Body', className: 'text-[15px]' },
  { name: 'Small', className: 'text-[14px] text-muted-foreground' },
  { name: 'Caption', className: 'text-[12px] text-muted-foreground' },
];

/** The swatched tokens; each is written in its own foreground colour. */
const SWATCHES = ['background', 'card', 'primary', 'secondary', 'muted', 'accent', 'destructive'] as const;
const foregroundOf = (token: (typeof SWATCHES)[number]) => (token === 'background' ? 'foreground' : `${token}-foreground`);

// The style sheet's light values, set on the light column itself: the
// application's dark class sits on the document root, and every element below
// it would otherwise take the dark values.
const LIGHT_TOKENS: Record<string, string> = {
  '--background': '0 0% 100%',
  '--foreground': '222 47% 11%',
  '--card': '0 0% 100%',
  '--card-foreground': '222 47% 11%',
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
};

function Swatches() {
  return (
    <div className="grid gap-4 md:grid-cols-2">
      {(['light', 'dark'] as const).map((variant) => (
        <div
          key={variant}
          data-testid={`swatches-${variant}`}
          className={`${variant} rounded-lg border bg-background p-4 text-foreground`}
          style={variant === 'light' ? { ...LIGHT_TOKENS, colorScheme: 'light' } : { colorScheme: 'dark' }}
        >
          <p className="mb-3 text-xs font-medium uppercase tracking-wide">{variant} theme</p>
          <div className="grid grid-cols-2 gap-2">
            {SWATCHES.map((token) => (
              <div
                key={token}
                className="rounded-md border px-3 py-2 text-sm"
                style={{ background: `hsl(var(--${token}))`, color: `hsl(var(--${foregroundOf(token)}))` }}
              >
                {token} token
              </div>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

export default function DesignPage() {
  return (
    <PageFrame title="Design">
      <Card title="Colour tokens">
        <Swatches />
      </Card>
      <Card title="Type scale">
        <div className="space-y-2">
          {TYPE_SCALE.map((t) => (
            <p key={t.name} className={t.className}>
              {t.name}
            </p>
          ))}
        </div>
      </Card>
      <Card title="Previews">
        <ul className="list-disc pl-6 text-sm">
          {Object.entries(DESIGN_PAGES).map(([slug, name]) => (
            <li key={slug}>
              <Link className="text-link underline" to={`/design/${slug}`}>
                {name}
              </Link>
            </li>
          ))}
        </ul>
      </Card>
    </PageFrame>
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
