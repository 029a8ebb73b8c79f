// The wording every export format shares: the review line under the title,
// the metadata parts, the note on excluded action items and the text of each
// exported point with its source timestamp in front.
import type { ExportActionItem, ExportMeta, ExportSectionItem } from './exportModel';

const nonBlank = (value: string | null | undefined): string | undefined => {
  const trimmed = value?.trim();
  return trimmed ? trimmed : undefined;
};

/** `clean` is applied to the approver and the time (the Markdown writer makes them inert). */
export function reviewLine(meta: ExportMeta, clean: (text: string) => string = (t) => t): string {
  const by = nonBlank(meta.approvedBy);
  const at = nonBlank(meta.approvedAt);
  if (by && at) return `AI-generated · reviewed & approved by ${clean(by)} on ${clean(at)}`;
  if (at) return `AI-generated · reviewed & approved on ${clean(at)}`;
  return 'AI-generated · reviewed & approved by a human before export';
}

export interface MetadataPart {
  label: string;
  value: string;
}

/** "Meeting date", "Model" and "Exported", each only when it has a value. */
export function metadataParts(meta: ExportMeta): MetadataPart[] {
  const parts: MetadataPart[] = [];
  for (const [label, value] of [
    ['Meeting date', meta.meetingDate],
    ['Model', meta.model],
    ['Exported', meta.exportedAt],
  ] as const) {
    const v = nonBlank(value);
    if (v) parts.push({ label, value: v });
  }
  return parts;
}

export const metadataPartText = (part: MetadataPart) => `${part.label}: ${part.value}`;

export function excludedNote(count: number): string {
  return `Note: ${count} ${count === 1 ? 'action item' : 'action items'} not yet approved — not included.`;
}

/** A section point: its timestamp, a space and its text. */
export function sectionItemLine(item: ExportSectionItem): string {
  const text = item.text.trim();
  return item.sourceTs ? `${item.sourceTs} ${text}` : text;
}

/** An action item: timestamp, text, assignee and due date joined by " — ", blanks left out. */
export function actionItemLine(item: ExportActionItem): string {
  return [nonBlank(item.sourceTs), item.text.trim(), nonBlank(item.assignee), nonBlank(item.due)]
    .filter((part): part is string => part !== undefined)
    .join(' — ');
}

export { nonBlank };
