import { useEffect, useState } from 'react';
import { Outlet } from 'react-router-dom';
import { isInDesktopShell } from '../bridge';
import { Sidebar, SIDEBAR_WIDTH } from '../components/Sidebar';
import { EncryptionStatusNotice } from '../components/EncryptionStatusNotice';
import { OnboardingFlow } from '../components/onboarding/OnboardingFlow';
import { OnboardingService, onboardingCompleted } from '../services/onboarding';

/**
 * Whether the first-run guide replaces the main interface. It starts false, so
 * the main interface shows while the status is read; a status that is not
 * completed, missing or unreadable turns the guide on. Outside the desktop
 * shell nothing is asked and the guide never shows.
 */
export function useOnboardingGate(): boolean {
  const [showOnboarding, setShowOnboarding] = useState(false);
  useEffect(() => {
    if (!isInDesktopShell()) return;
    let live = true;
    OnboardingService.getStatus().then(
      (status) => {
        if (live && !onboardingCompleted(status)) setShowOnboarding(true);
      },
      () => {
        if (live) setShowOnboarding(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return showOnboarding;
}

/** The frame of every route: the sidebar on the left, the routed page on the right. */
export function RootLayout() {
  const [collapsed, setCollapsed] = useState(false);
  const showOnboarding = useOnboardingGate();

  useEffect(() => {
    // No browser context menu anywhere in the window.
    const prevent = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', prevent);
    return () => document.removeEventListener('contextmenu', prevent);
  }, []);

  if (showOnboarding) {
    return (
      <div className="flex h-full">
        <OnboardingFlow />
      </div>
    );
  }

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
