import { useEffect, useState } from 'react';
import { useTheme } from '../../theme/ThemeProvider';
import { THEME_CHOICES, type ThemeChoice } from '../../theme/theme';
import { Card, PageFrame } from '../../components/ui/Card';

const LABELS: Record<ThemeChoice, { label: string; icon: string }> = {
  system: { label: 'System', icon: 'M3 4h18v12H3zM8 20h8M12 16v4' },
  light: { label: 'Light', icon: 'M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10zM12 1v2M12 21v2M4.2 4.2l1.4 1.4M18.4 18.4l1.4 1.4M1 12h2M21 12h2M4.2 19.8l1.4-1.4M18.4 5.6l1.4-1.4' },
  dark: { label: 'Dark', icon: 'M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z' },
};

/** The theme choice: System, Light or Dark. */
export function AppearanceCard() {
  const { theme, setTheme } = useTheme();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);

  return (
    <Card title="Appearance" description="Follow your system theme, or force light or dark.">
      <div role="radiogroup" aria-label="Theme" className="inline-flex rounded-lg border p-1">
        {THEME_CHOICES.map((choice) => {
          const checked = mounted && theme === choice;
          return (
            <button
              key={choice}
              type="button"
              role="radio"
              aria-checked={checked}
              onClick={() => setTheme(choice)}
              className={`flex items-center gap-2 rounded-md px-3 py-1.5 text-sm ${
                checked ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:bg-accent'
              }`}
            >
              <svg aria-hidden="true" viewBox="0 0 24 24" className="h-4 w-4" fill="none" stroke="currentColor" strokeWidth="2">
                <path d={LABELS[choice].icon} />
              </svg>
              {LABELS[choice].label}
            </button>
          );
        })}
      </div>
    </Card>
  );
}

export default function SettingsPage() {
  return (
    <PageFrame title="Settings">
      <AppearanceCard />
    </PageFrame>
  );
}
