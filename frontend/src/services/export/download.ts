// Hands a file to the web view as a download: a hidden link to an object
// address, clicked once and removed. Where the file lands is the web view's
// own choice; the desktop shell says where with the window event
// "pelko-download-saved" once the file is written.
import { isInDesktopShell } from '../../bridge';

// The web view resolves the object address after the click returns (the
// download starts on its network side), so the address is released a moment
// later rather than at once; releasing it synchronously can cancel the save.
const RELEASE_DELAY_MS = 1000;

/** Where a download was saved: the folder and the file's name there (a name taken already gets " (1)"). */
export interface SavedDownload {
  folder: string;
  file: string;
}

/** A download that is not reported saved by then is taken as saved where nobody said. */
const SAVED_NOTICE_LIMIT_MS = 30_000;

interface SavedDetail {
  suggested?: unknown;
  folder?: unknown;
  file?: unknown;
}

/** The place the shell reports for the download suggested as `fileName`; null when none reports it. */
function savedPlace(fileName: string): Promise<SavedDownload | null> {
  // Only the desktop shell says where a download went.
  if (!isInDesktopShell()) return Promise.resolve(null);
  return new Promise((resolve) => {
    const done = (place: SavedDownload | null) => {
      window.removeEventListener('pelko-download-saved', heard);
      clearTimeout(timer);
      resolve(place);
    };
    const heard = (event: Event) => {
      const detail = (event as CustomEvent<SavedDetail>).detail ?? {};
      if (detail.suggested !== fileName || typeof detail.folder !== 'string' || typeof detail.file !== 'string') return;
      done({ folder: detail.folder, file: detail.file });
    };
    window.addEventListener('pelko-download-saved', heard);
    const timer = setTimeout(() => done(null), SAVED_NOTICE_LIMIT_MS);
  });
}

/** Starts the download; resolves with where it was saved once the shell says so, else null. */
export function downloadBlob(blob: Blob, fileName: string): Promise<SavedDownload | null> {
  const saved = savedPlace(fileName);
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), RELEASE_DELAY_MS);
  }
  return saved;
}
