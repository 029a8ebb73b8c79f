// The notice that a newer version exists, with the way to its details.
import { Download } from 'lucide-react';
import { toast } from '../ui/toast';
import type { UpdateInfo } from '../../services/updates';
import { focusRing } from '../ui/styles';

export const UPDATE_TOAST_MS = 10_000;

export function showUpdateAvailableToast(info: UpdateInfo, action: () => void) {
  toast.info(<span className="font-semibold">Update Available</span>, {
    position: 'bottom-center',
    duration: UPDATE_TOAST_MS,
    icon: <Download className="size-4" aria-hidden />,
    description: (
      <span className="flex flex-col items-start gap-1">
        <span>Version {info.version} is now available</span>
        <button
          type="button"
          onClick={(e) => {
            // The toast would take the click as its own (and close).
            e.stopPropagation();
            action();
          }}
          className={`rounded-sm font-medium underline underline-offset-2 ${focusRing}`}
        >
          View Details
        </button>
      </span>
    ),
  });
}
