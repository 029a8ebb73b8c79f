import { Link } from 'react-router-dom';
import { PageFrame, Card } from '../../components/ui/Card';

export const DESIGN_PAGES = {
  hitl: 'Human review',
  learning: 'Learning',
  report: 'Report',
  speakers: 'Speakers',
  tour: 'Tour',
} as const;

const TOKENS = ['background', 'foreground', 'card', 'primary', 'secondary', 'muted', 'accent', 'destructive', 'border', 'link', 'chart-1', 'chart-2', 'chart-3', 'chart-4', 'chart-5'];

const TYPE_SCALE = [
  { name: 'Display', className: 'text-[24px] font-semibold' },
  { name: 'Heading 1', className: 'text-[20px] font-semibold' },
  { name: 'Heading 2', className: 'text-[18px] font-medium' },
  { name: 'Body', className: 'text-[15px]' },
  { name: 'Small', className: 'text-[14px] text-muted-foreground' },
  { name: 'Caption', className: 'text-[12px] text-muted-foreground' },
];

function Swatches() {
  return (
    <div className="grid grid-cols-2 gap-4">
      {['light', 'dark'].map((variant) => (
        <div key={variant} className={`${variant} rounded-lg border bg-background p-4 text-foreground`}>
          <p className="mb-3 text-sm font-medium capitalize">{variant}</p>
          <div className="grid grid-cols-2 gap-2">
            {TOKENS.map((t) => (
              <div key={t} className="flex items-center gap-2 text-xs">
                <span className="h-5 w-5 rounded border" style={{ background: `hsl(var(--${t}))` }} />
                {t}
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

export function DesignSubPage({ page }: { page: keyof typeof DESIGN_PAGES }) {
  const name = DESIGN_PAGES[page];
  return (
    <PageFrame title={`Design: ${name}`}>
      <Card title={name} description="A preview of this part of the interface.">
        <Link className="text-sm text-link underline" to="/design">
          Back to the design overview
        </Link>
      </Card>
    </PageFrame>
  );
}
