import { useEffect, useState } from 'react';
import { Outlet } from 'react-router-dom';
import { Sidebar, SIDEBAR_WIDTH } from '../components/Sidebar';
import { EncryptionStatusNotice } from '../components/EncryptionStatusNotice';

/** The frame of every route: the sidebar on the left, the routed page on the right. */
export function RootLayout() {
  const [collapsed, setCollapsed] = useState(false);

  useEffect(() => {
    // No browser context menu anywhere in the window.
    const prevent = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', prevent);
    return () => document.removeEventListener('contextmenu', prevent);
  }, []);

  return (
    <div className="flex h-full">
      <Sidebar collapsed={collapsed} onToggle={() => setCollapsed((c) => !c)} />
      <main
        className="flex h-full min-w-0 flex-1 flex-col transition-[margin] duration-300"
        style={{ marginLeft: collapsed ? SIDEBAR_WIDTH.collapsed : SIDEBAR_WIDTH.expanded }}
      >
        <EncryptionStatusNotice />
        <div className="min-h-0 flex-1">
          <Outlet />
        </div>
      </main>
    </div>
  );
}
