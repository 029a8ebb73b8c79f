import type { ReactNode } from 'react';

export function Card({ title, description, children, testId }: { title: string; description?: string; children?: ReactNode; testId?: string }) {
  return (
    <section data-testid={testId} className="rounded-xl border bg-card p-6 text-card-foreground shadow-sm">
      <h2 className="text-lg font-medium">{title}</h2>
      {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
      {children && <div className="mt-4">{children}</div>}
    </section>
  );
}

export function PageFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="custom-scrollbar h-full overflow-y-auto">
      <div className="mx-auto max-w-4xl space-y-6 p-8">
        <h1 className="text-2xl font-semibold">{title}</h1>
        {children}
      </div>
    </div>
  );
}
