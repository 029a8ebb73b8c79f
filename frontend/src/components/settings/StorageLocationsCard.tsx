// Where Pelko keeps the user's data. Only the recordings folder is shown: the
// database and the models share the application data folder, which the note
// names.
import { FolderOpen } from 'lucide-react';
import { Card } from '../ui/Card';
import { focusRing } from '../ui/styles';
import { useConfig } from '../../contexts/ConfigContext';
import { Analytics } from '../../services/analytics';
import { openRecordingsFolder } from '../../services/config';

export function StorageLocationsCard() {
  const { storageLocations } = useConfig();
  const open = () =>
    openRecordingsFolder().then(
      () => Analytics.track('storage_folder_opened', { folder_type: 'recordings' }).catch(() => {}),
      // The file manager may not start; there is nothing to tell the user that the path does not show.
      () => {},
    );
  return (
    <Card title="Data Storage Locations" description="View and access where Pelko stores your data">
      <div className="space-y-4">
        <div className="rounded-lg border p-4 text-sm">
          <h3 id="meeting-recordings-label" className="font-medium">
            Meeting Recordings
          </h3>
          <div className="mt-2 flex items-center justify-between gap-3">
            <code className="min-w-0 break-all rounded bg-muted px-2 py-1 text-xs" data-testid="recordings-location">
              {storageLocations?.recordings ?? 'Loading...'}
            </code>
            <button
              type="button"
              onClick={() => void open()}
              aria-describedby="meeting-recordings-label"
              className={`flex shrink-0 items-center gap-2 rounded-md border border-input px-3 py-1.5 hover:bg-accent ${focusRing}`}
            >
              <FolderOpen aria-hidden className="size-4" />
              Open Folder
            </button>
          </div>
        </div>
        <p className="text-sm text-muted-foreground">
          <span className="font-medium text-foreground">Note:</span> Database and models are stored together in your
          application data directory for unified management.
        </p>
        <p className="text-sm text-muted-foreground">
          Meeting deletion covers Pelko-managed database/search, recording, and recovery-cache data. Physical traces or
          separate copies may remain on SSD wear-leveling, copy-on-write filesystems, snapshots, backups, exports, or
          WebView/browser storage; Pelko cannot erase those external layers.
        </p>
      </div>
    </Card>
  );
}
