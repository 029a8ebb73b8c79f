// The name an exported summary is saved under, made from the meeting title.

// Characters no file system of ours accepts in a name.
const FORBIDDEN = /[\\/:*?"<>|]+/g;

/** "Weekly Sync: Q3" and "md" give "weekly-sync-q3-summary.md". */
export function exportFileName(title: string | null | undefined, ext: string): string {
  const base = (title ?? '')
    .trim()
    .replace(FORBIDDEN, ' ')
    .replace(/\s+/g, '-')
    .replace(/^-+|-+$/g, '')
    .toLowerCase();
  return `${base || 'meeting-summary'}-summary.${ext}`;
}
