// Whether a newer version exists: checked once shortly after the window
// opens and again whenever the tray asks. Both checks are silent when they
// fail; a newer version is announced with a toast that opens the update
// dialog, which this provider renders over every page.
import { createContext, lazy, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { isInDesktopShell } from '../bridge';
import { OnFirstUse } from '../components/ui/OnFirstUse';
import { showUpdateAvailableToast } from '../components/updates/updateToast';
import { UpdateService, type UpdateInfo } from '../services/updates';

const UpdateDialog = lazy(() => import('../components/updates/UpdateDialog').then((m) => ({ default: m.UpdateDialog })));

/** The first check waits until the window has settled. */
export const FIRST_CHECK_DELAY_MS = 2000;
/** The DOM event the tray's "Check for Updates" dispatches in the window. */
export const TRAY_CHECK_EVENT = 'check-updates-from-tray';

interface UpdateCheckContextValue {
  updateInfo: UpdateInfo | null;
  isChecking: boolean;
  checkForUpdates: (force?: boolean) => Promise<void>;
  showUpdateDialog: () => void;
}

const UpdateCheckContext = createContext<UpdateCheckContextValue | null>(null);

export function UpdateCheckProvider({ children }: { children: ReactNode }) {
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [isChecking, setIsChecking] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);

  const showUpdateDialog = useCallback(() => setDialogOpen(true), []);

  const checkForUpdates = useCallback(
    async (force = false) => {
      if (!force && UpdateService.wasCheckedRecently()) return;
      setIsChecking(true);
      try {
        const info = await UpdateService.checkForUpdates(force);
        setUpdateInfo(info);
        if (info.available) showUpdateAvailableToast(info, showUpdateDialog);
      } catch {
        // A background check that fails (or meets another check) says nothing.
      } finally {
        setIsChecking(false);
      }
    },
    [showUpdateDialog],
  );

  useEffect(() => {
    if (!isInDesktopShell()) return;
    const timer = setTimeout(() => void checkForUpdates(false), FIRST_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [checkForUpdates]);

  useEffect(() => {
    // The dialog shows only once the check finds a newer version, so a tray
    // check that finds nothing (or fails) shows nothing.
    const fromTray = () => {
      void checkForUpdates(true);
      setDialogOpen(true);
    };
    window.addEventListener(TRAY_CHECK_EVENT, fromTray);
    return () => window.removeEventListener(TRAY_CHECK_EVENT, fromTray);
  }, [checkForUpdates]);

  const value = useMemo(
    () => ({ updateInfo, isChecking, checkForUpdates, showUpdateDialog }),
    [updateInfo, isChecking, checkForUpdates, showUpdateDialog],
  );

  return (
    <UpdateCheckContext.Provider value={value}>
      {children}
      <OnFirstUse when={dialogOpen}>
        <UpdateDialog open={dialogOpen} onOpenChange={setDialogOpen} updateInfo={updateInfo} />
      </OnFirstUse>
    </UpdateCheckContext.Provider>
  );
}

export function useUpdateCheck(): UpdateCheckContextValue {
  const value = useContext(UpdateCheckContext);
  if (!value) throw new Error('useUpdateCheck must be used inside UpdateCheckProvider');
  return value;
}
