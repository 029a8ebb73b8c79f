import { lazy, Suspense, useEffect, type ComponentType, type ReactNode } from 'react';
import { Outlet } from 'react-router-dom';
import { Toaster, toast } from '../components/ui/toast';
import { TooltipProvider } from '../components/ui/tooltip';
import { AnalyticsProvider } from '../contexts/AnalyticsContext';
import { ConfigProvider, useConfig } from '../contexts/ConfigContext';
import { OllamaDownloadProvider } from '../contexts/OllamaDownloadContext';
import { RecordingConsentProvider } from '../contexts/RecordingConsentContext';
import { RecordingStateProvider, useRecordingState } from '../contexts/RecordingStateContext';
import { TranscriptProvider } from '../contexts/TranscriptContext';
import { RecordingStopBridge } from '../components/recording/RecordingStopBridge';
import { SidebarProvider, useSidebar } from '../contexts/SidebarContext';
import { UpdateCheckProvider } from '../contexts/UpdateCheckContext';
import { TourProvider } from '../contexts/TourContext';
import { Sidebar, SIDEBAR_WIDTH } from '../components/sidebar/Sidebar';
import { EncryptionStatusNotice } from '../components/EncryptionStatusNotice';
import { ModelDownloadToasts } from '../components/onboarding/ModelDownloadToasts';
import { RecordingAlerts } from '../components/recording/RecordingAlerts';
import { OnboardingProvider, useOnboarding } from '../contexts/OnboardingContext';
import { useTheme } from '../theme/ThemeProvider';
import { TOAST_BOTTOM_OFFSET, TOAST_DEFAULT_BOTTOM } from '../hooks/useToastsAbove';

// The first-run guide shows once per installation: it loads when it does.
const OnboardingFlow = lazy(() =>
  import('../components/onboarding/OnboardingFlow').then((m) => ({ default: m.OnboardingFlow })),
);

export type GateState = 'deciding' | 'onboarding' | 'main';

/**
 * Whether the first-run guide replaces the main interface, from the status the
 * onboarding context read (one read serves both). Inside the desktop shell
 * nothing is shown until the stored status has been read, so the main
 * interface never flashes before the guide; a status that is not completed,
 * missing or unreadable shows the guide. Outside the shell nothing is asked
 * and the main interface shows at once. Completing the guide does not switch
 * here: the guide reloads the document, and the new one reads the status again.
 */
export function useOnboardingGate(): GateState {
  const { phase, storedCompleted } = useOnboarding();
  if (phase === 'outside') return 'main';
  if (phase === 'reading') return 'deciding';
  return storedCompleted ? 'main' : 'onboarding';
}

export const DROP_REFUSED_TITLE = 'Beta feature disabled';
export const DROP_REFUSED_TEXT = 'Enable "Import Audio & Retranscribe" in Settings > Beta to use this feature.';

function carriesFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes('Files');
}

/**
 * A file dropped on the window is never opened by the web view (which would
 * navigate away from the application); while the main interface shows and
 * importing is off, the drop is refused with a toast.
 */
function useFileDropRefusal(active: boolean) {
  const { betaFeatures } = useConfig();
  const importing = betaFeatures.importAndRetranscribe;
  useEffect(() => {
    const over = (e: DragEvent) => {
      if (carriesFiles(e)) e.preventDefault();
    };
    const drop = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      if (active && !importing) toast.error(DROP_REFUSED_TITLE, { description: DROP_REFUSED_TEXT });
    };
    window.addEventListener('dragover', over);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
    };
  }, [active, importing]);
}

function MainContent({ children }: { children: ReactNode }) {
  const { isCollapsed } = useSidebar();
  return (
    <main
      className="flex h-full min-w-0 flex-1 flex-col transition-[margin] duration-300"
      style={{ marginLeft: isCollapsed ? SIDEBAR_WIDTH.collapsed : SIDEBAR_WIDTH.expanded }}
    >
      <EncryptionStatusNotice />
      <div className="min-h-0 flex-1">{children}</div>
    </main>
  );
}

function Shell() {
  const gate = useOnboardingGate();
  const { isRecording } = useRecordingState();
  useFileDropRefusal(gate === 'main');

  // The download toasts stay mounted whatever shows, so that a download the
  // guide started keeps reporting after it.
  return (
    <>
      <ModelDownloadToasts quietFailures={gate === 'onboarding'} />
      {gate === 'deciding' ? (
        <div className="h-full" data-testid="shell-deciding" />
      ) : gate === 'onboarding' ? (
        <div className="flex h-full">
          <Suspense fallback={null}>
            <OnboardingFlow />
          </Suspense>
        </div>
      ) : (
        <div className="flex h-full">
          <Sidebar recording={isRecording} />
          <MainContent>
            <Outlet />
          </MainContent>
          <RecordingAlerts />
        </div>
      )}
    </>
  );
}

/** The sidebar's record button follows the recording the back end reports. */
function SidebarWithRecordingState({ children }: { children: ReactNode }) {
  const { isRecording } = useRecordingState();
  return <SidebarProvider isRecording={isRecording}>{children}</SidebarProvider>;
}

/**
 * The contexts every page relies on, outermost first (the theme is outside
 * them all, in main.tsx). The live-transcript context belongs between the
 * recording consent and configuration; the model-download,
 * onboarding and update-check contexts between configuration and the sidebar;
 * the bridge that hands a tray stop to the save pipeline inside the tooltip
 * provider.
 */
export const SHELL_CONTEXTS: readonly { name: string; Provider: ComponentType<{ children: ReactNode }> }[] = [
  { name: 'AnalyticsProvider', Provider: AnalyticsProvider },
  { name: 'RecordingStateProvider', Provider: RecordingStateProvider },
  { name: 'RecordingConsentProvider', Provider: RecordingConsentProvider },
  { name: 'TranscriptProvider', Provider: TranscriptProvider },
  { name: 'ConfigProvider', Provider: ConfigProvider },
  { name: 'OllamaDownloadProvider', Provider: OllamaDownloadProvider },
  { name: 'OnboardingProvider', Provider: OnboardingProvider },
  { name: 'UpdateCheckProvider', Provider: UpdateCheckProvider },
  { name: 'SidebarProvider', Provider: SidebarWithRecordingState },
  { name: 'TourProvider', Provider: TourProvider },
  { name: 'TooltipProvider', Provider: TooltipProvider },
  { name: 'RecordingStopBridge', Provider: RecordingStopBridge },
];

export function ShellProviders({ children }: { children: ReactNode }) {
  return SHELL_CONTEXTS.reduceRight<ReactNode>((inner, { Provider }) => <Provider>{inner}</Provider>, children);
}

/** The frame of every route; mounted once and kept while the user moves between routes. */
export function RootLayout() {
  const { resolvedTheme } = useTheme();

  useEffect(() => {
    // No browser context menu anywhere in the window.
    const prevent = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', prevent);
    return () => document.removeEventListener('contextmenu', prevent);
  }, []);

  return (
    <>
      <ShellProviders>
        <Shell />
      </ShellProviders>
      <Toaster
        position="bottom-center"
        richColors
        closeButton
        theme={resolvedTheme}
        offset={{ bottom: `var(${TOAST_BOTTOM_OFFSET}, ${TOAST_DEFAULT_BOTTOM})` }}
      />
    </>
  );
}
