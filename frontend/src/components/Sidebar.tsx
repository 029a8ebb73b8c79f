import { useEffect, useState } from 'react';
import { NavLink } from 'react-router-dom';
import { getAppVersion, isInDesktopShell } from '../bridge';

export const SIDEBAR_WIDTH = { collapsed: '4rem', expanded: '16rem' } as const;

const LINKS = [
  { to: '/', label: 'Home', icon: 'M3 10.5 12 3l9 7.5V21H3z' },
  { to: '/actions', label: 'Action Center', icon: 'M9 11l3 3 8-8M20 12v7a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h9' },
  { to: '/settings', label: 'Settings', icon: 'M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6' },
];

export function Sidebar({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }) {
  const [version, setVersion] = useState<string>('');

  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    getAppVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <aside
      className="fixed inset-y-0 left-0 flex flex-col border-r bg-card transition-[width] duration-300"
      style={{ width: collapsed ? SIDEBAR_WIDTH.collapsed : SIDEBAR_WIDTH.expanded }}
      aria-label="Sidebar"
    >
      <div className="flex items-center gap-3 p-4">
        <img src="/pelko-mark.svg" alt="Pelko" className="h-8 w-8 shrink-0" />
        {!collapsed && <span className="text-lg font-semibold">Pelko</span>}
      </div>
      <nav className="flex flex-1 flex-col gap-1 px-2">
        {LINKS.map((link) => (
          <NavLink
            key={link.to}
            to={link.to}
            end={link.to === '/'}
            title={link.label}
            className={({ isActive }) =>
              `flex items-center gap-3 rounded-md px-3 py-2 text-sm transition-colors hover:bg-accent hover:text-accent-foreground ${
                isActive ? 'bg-accent text-accent-foreground font-medium' : 'text-muted-foreground'
              }`
            }
          >
            <svg aria-hidden="true" viewBox="0 0 24 24" className="h-4 w-4 shrink-0" fill="none" stroke="currentColor" strokeWidth="2">
              <path d={link.icon} />
            </svg>
            {!collapsed && <span>{link.label}</span>}
          </NavLink>
        ))}
      </nav>
      <div className="flex items-center justify-between gap-2 p-3 text-xs text-muted-foreground">
        {!collapsed && <span data-testid="app-version">{version ? `v${version}` : ''}</span>}
        <button
          type="button"
          onClick={onToggle}
          className="rounded-md px-2 py-1 hover:bg-accent"
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
        >
          {collapsed ? '»' : '«'}
        </button>
      </div>
    </aside>
  );
}
