// The progress of every model download, wherever the user is: one toast per
// model at the top right, kept up to date from the engines' events. Mounted by
// the shell for the whole life of the window, so that a download the guide
// started is still reported after the guide has ended.
import { useEffect, useRef } from 'react';
import { toast, Toaster } from '../ui/toast';
import { isInDesktopShell, listenWhileMounted } from '../../bridge';
import { BUILTIN_DOWNLOAD_PROGRESS_EVENT, type BuiltinDownloadProgress } from '../../services/localModels';
import {
  PARAKEET_DOWNLOAD_EVENTS,
  type ParakeetCompletePayload,
  type ParakeetErrorPayload,
  type ParakeetProgressPayload,
} from '../../services/onboarding';
import { useTheme } from '../../theme/ThemeProvider';
import { DownloadToast } from './DownloadToast';
import {
  TOAST_DURATION_MS,
  toastOfBuiltinProgress,
  toastOfParakeetComplete,
  toastOfParakeetError,
  toastOfParakeetProgress,
  type DownloadToastEntry,
} from '../../logic/onboardingDownloads';

/** The toast area of the downloads, apart from the one every other toast goes to. */
export const DOWNLOAD_TOASTER_ID = 'model-downloads';

/**
 * `quietFailures`: while the first-run guide shows, its cards say a failed
 * download (with Try Again); the toast of that model then goes instead of
 * saying the same again.
 */
export function ModelDownloadToasts({ quietFailures = false }: { quietFailures?: boolean }) {
  const { resolvedTheme } = useTheme();
  const quiet = useRef(quietFailures);
  quiet.current = quietFailures;

  useEffect(() => {
    if (!isInDesktopShell()) return;
    // One toast per model, replaced with each report; an ended download's
    // toast goes by itself after a while.
    const show = (entry: DownloadToastEntry) => {
      if (entry.status === 'error' && quiet.current) {
        toast.dismiss(`download-${entry.modelName}`);
        return;
      }
      toast.custom(() => <DownloadToast entry={entry} />, {
        id: `download-${entry.modelName}`,
        duration: TOAST_DURATION_MS[entry.status],
        toasterId: DOWNLOAD_TOASTER_ID,
      });
    };
    const stops = [
      listenWhileMounted<ParakeetProgressPayload>(PARAKEET_DOWNLOAD_EVENTS.progress, ({ payload }) => {
        if (payload?.modelName) show(toastOfParakeetProgress(payload));
      }),
      listenWhileMounted<ParakeetCompletePayload>(PARAKEET_DOWNLOAD_EVENTS.complete, ({ payload }) => {
        if (payload?.modelName) show(toastOfParakeetComplete(payload.modelName));
      }),
      listenWhileMounted<ParakeetErrorPayload>(PARAKEET_DOWNLOAD_EVENTS.error, ({ payload }) => {
        if (payload?.modelName) show(toastOfParakeetError(payload.modelName, String(payload.error ?? '')));
      }),
      listenWhileMounted<BuiltinDownloadProgress>(BUILTIN_DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
        if (payload?.model) show(toastOfBuiltinProgress(payload));
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  return <Toaster id={DOWNLOAD_TOASTER_ID} position="top-right" theme={resolvedTheme} />;
}
