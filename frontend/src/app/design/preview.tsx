// The frame the design preview pages share: a heading, the line that says what
// the preview shows, and room for the previewed components.
import type { ReactNode } from 'react';

export function PreviewFrame({
  eyebrow,
  title,
  lead,
  wide = false,
  children,
}: {
  eyebrow?: string;
  title: string;
  lead?: ReactNode;
  wide?: boolean;
  children?: ReactNode;
}) {
  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <div className={`mx-auto space-y-6 p-8 ${wide ? 'max-w-6xl' : 'max-w-4xl'}`}>
        <header>
          {eyebrow && <p className="text-xs font-medium tracking-wide text-muted-foreground uppercase">{eyebrow}</p>}
          <h1 className="text-2xl font-semibold">{title}</h1>
          {lead && <p className="mt-1 text-sm text-muted-foreground">{lead}</p>}
        </header>
        {children}
      </div>
    </div>
  );
}
