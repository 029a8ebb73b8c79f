// Update checks against the release feed, and the installation of a newer
// release. The framework's updater reads the feed, verifies the download's
// signature and installs it; the page decides when to ask and shows progress.
import {
  checkForUpdate,
  downloadAndInstallUpdate,
  errorText,
  getAppVersion,
  listen,
  UPDATE_DOWNLOAD_EVENT,
  type UpdateDownloadEvent,
  type UpdateMetadata,
} from '../bridge';

export type { UpdateDownloadEvent } from '../bridge';

/** The outcome of a check, as the pages show it. */
export interface UpdateInfo {
  available: boolean;
  /** The running version. */
  currentVersion: string;
  /** The newer version (only when available). */
  version?: string;
  /** The release date as the feed writes it. */
  date?: string;
  /** The release notes. */
  body?: string;
}

/** A release the updater holds, ready to be downloaded and installed. */
export class Update {
  constructor(readonly metadata: UpdateMetadata) {}

  get available(): boolean {
    return this.metadata.available !== false;
  }

  get version(): string {
    return this.metadata.version;
  }

  /**
   * Downloads, verifies and installs the release, reporting progress to
   * `onEvent`. The listener is in place before the download starts, so no
   * event of it is missed, and released however the call ends.
   */
  async downloadAndInstall(onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
    const unlisten = await listen<UpdateDownloadEvent>(UPDATE_DOWNLOAD_EVENT, (e) => onEvent(e.payload));
    try {
      await downloadAndInstallUpdate({ rid: this.metadata.rid });
    } finally {
      unlisten();
    }
  }
}

/** Asks the updater for a newer release: the release, or null when there is none. */
export async function checkUpdate(): Promise<Update | null> {
  const metadata = await checkForUpdate();
  return metadata ? new Update(metadata) : null;
}

export const CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;
export const CHECK_IN_PROGRESS = 'Update check already in progress';

/** What the update service needs from the world; the real one unless a test gives its own. */
export interface UpdateServiceSeams {
  now(): number;
  appVersion(): Promise<string>;
  check(): Promise<Update | null>;
}

const realSeams: UpdateServiceSeams = {
  now: () => Date.now(),
  appVersion: getAppVersion,
  check: checkUpdate,
};

/**
 * One check at a time, and at most one unforced check a day. It lives as long
 * as the document: a reload makes its own first check.
 */
export class UpdateChecker {
  updateCheckInProgress = false;
  lastCheckTime: number | null = null;
  readonly CHECK_INTERVAL_MS = CHECK_INTERVAL_MS;

  constructor(private readonly seams: UpdateServiceSeams = realSeams) {}

  /**
   * Reads the feed, unless a check runs already (refused) or, without `force`,
   * the last one started less than a day ago (answered as "not available"
   * without asking the feed). The updater's errors are passed on.
   */
  async checkForUpdates(force = false): Promise<UpdateInfo> {
    if (this.updateCheckInProgress) throw new Error(CHECK_IN_PROGRESS);
    if (!force && this.wasCheckedRecently()) {
      return { available: false, currentVersion: await this.getCurrentVersion() };
    }
    this.updateCheckInProgress = true;
    this.lastCheckTime = this.seams.now();
    try {
      const currentVersion = await this.getCurrentVersion();
      const update = await this.seams.check();
      if (!update?.available) return { available: false, currentVersion };
      const { version, date, body } = update.metadata;
      return {
        available: true,
        currentVersion,
        version,
        ...(date ? { date } : {}),
        ...(body ? { body } : {}),
      };
    } finally {
      this.updateCheckInProgress = false;
    }
  }

  wasCheckedRecently(): boolean {
    return this.lastCheckTime !== null && this.seams.now() - this.lastCheckTime < CHECK_INTERVAL_MS;
  }

  getCurrentVersion(): Promise<string> {
    return this.seams.appVersion();
  }
}

/** The document's one update service. */
export const UpdateService = new UpdateChecker();

/** How far a download has come. */
export interface DownloadProgress {
  downloaded: number;
  /** Zero while the size is unknown. */
  total: number;
  percentage: number;
}

export const NO_PROGRESS: DownloadProgress = { downloaded: 0, total: 0, percentage: 0 };

/** The progress after one of the updater's download events. */
export function nextProgress(progress: DownloadProgress | null, event: UpdateDownloadEvent): DownloadProgress {
  const current = progress ?? NO_PROGRESS;
  switch (event.event) {
    case 'Started':
      return { downloaded: 0, total: event.data?.contentLength ?? 0, percentage: 0 };
    case 'Progress': {
      const downloaded = current.downloaded + (event.data?.chunkLength ?? 0);
      const percentage = current.total > 0 ? Math.round((downloaded / current.total) * 100) : 0;
      return { ...current, downloaded, percentage };
    }
    case 'Finished':
      return { ...current, downloaded: current.total, percentage: 100 };
    default:
      return current;
  }
}

const BYTE_UNITS = ['Bytes', 'KB', 'MB', 'GB'] as const;

/** A byte count for people: "0 Bytes", "1.5 KB", "1 MB", "2.25 GB". */
export function formatByteSize(bytes: number): string {
  if (bytes <= 0) return '0 Bytes';
  const power = Math.min(BYTE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = parseFloat((bytes / 1024 ** power).toFixed(2));
  return `${value} ${BYTE_UNITS[power]}`;
}

/** A release date as a local date, or the feed's own text when it is not a date. */
export function releaseDateText(date: string, locale?: string): string {
  const parsed = new Date(date);
  return Number.isNaN(parsed.getTime()) ? date : parsed.toLocaleDateString(locale);
}

/** A failure's message, or null when it carries none. */
export function failureMessage(error: unknown): string | null {
  if (error === undefined || error === null) return null;
  const text = errorText(error);
  return text && text !== '{}' ? text : null;
}
