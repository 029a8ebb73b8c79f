// The shapes a stored summary comes in, and how the pane tells them apart.
// Summaries written before source-linked review exist in three shapes: legacy
// sections (a title and plain blocks per section), a block document of the
// old rich-text editor, and Markdown. All three are shown read-only.

/** One plain block of a legacy section; "bullet" marks a list item, every other type is a paragraph. */
export interface LegacyBlock {
  id: string;
  type: string;
  content: string;
  color: string;
}

/** A legacy section as the pane shows it; `key` is the entry it came from. */
export interface LegacySection {
  key: string;
  title: string;
  blocks: LegacyBlock[];
}

/** A styled run of text inside a block of the block document. */
export interface TextRun {
  type: 'text';
  text: string;
  styles?: Record<string, boolean | string>;
}

/** A link inside a block: its own runs of text. */
export interface LinkRun {
  type: 'link';
  href: string;
  content: TextRun[] | string;
}

export type InlineRun = TextRun | LinkRun;

/** One block of the block document ("paragraph", "heading" with `props.level`, "bulletListItem", "numberedListItem", …). */
export interface SummaryBlock {
  id?: string;
  type: string;
  props?: Record<string, unknown>;
  content?: InlineRun[] | string;
  children?: SummaryBlock[];
}

export type BlockDocument = SummaryBlock[];

export interface BlockDocumentSummary {
  summary_json: BlockDocument;
  markdown?: string;
}

export interface MarkdownSummary {
  markdown: string;
}

/** Legacy sections, already put in order (the stored object keeps its order in `_section_order`, if anywhere). */
export interface LegacySummary {
  sections: LegacySection[];
}

/** A summary as the pane holds it. */
export type StoredSummary = BlockDocumentSummary | MarkdownSummary | LegacySummary;

export type SummaryFormat = 'structured' | 'blocks' | 'markdown' | 'legacy';

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * The sections of a stored legacy summary, in order: the keys named by
 * `_section_order` when it is there (listed keys that do not exist are
 * skipped), else the object's own keys. Entries that are not sections, and any
 * entry that cannot be read, are left out rather than failing the summary.
 */
export function normalizeLegacySections(stored: unknown): LegacySection[] {
  if (!isRecord(stored)) return [];
  const order = stored._section_order;
  const keys = Array.isArray(order)
    ? order.filter((key): key is string => typeof key === 'string')
    : Object.keys(stored);
  const sections: LegacySection[] = [];
  for (const key of keys) {
    if (key === 'MeetingName' || key === '_section_order') continue;
    if (!Object.prototype.hasOwnProperty.call(stored, key)) continue;
    try {
      const entry = stored[key];
      if (!isRecord(entry) || !('title' in entry) || !('blocks' in entry)) continue;
      const title = typeof entry.title === 'string' && entry.title ? entry.title : key;
      const blocks = Array.isArray(entry.blocks)
        ? entry.blocks.map((block: unknown, index: number): LegacyBlock => {
            const b = isRecord(block) ? block : {};
            return {
              id: typeof b.id === 'string' ? b.id : `${key}-${index}`,
              type: typeof b.type === 'string' ? b.type : 'text',
              content: typeof b.content === 'string' ? b.content.trim() : '',
              color: 'default',
            };
          })
        : [];
      sections.push({ key, title, blocks });
    } catch {
      // One unreadable entry does not cost the rest of the summary.
    }
  }
  return sections;
}

/** Whether a stored result has any block in an entry other than its meeting name. */
export function hasLegacyContent(stored: Record<string, unknown>): boolean {
  return Object.entries(stored).some(
    ([key, entry]) => key !== 'MeetingName' && isRecord(entry) && Array.isArray(entry.blocks) && entry.blocks.length > 0,
  );
}

/**
 * A stored result (`data` of the summary process) as the pane holds it: text
 * is parsed first (unparsable text is an empty object); a block document or
 * Markdown is kept as it is, anything else becomes ordered legacy sections.
 * Null when there is nothing that could be a summary.
 */
export function toStoredSummary(data: unknown): StoredSummary | null {
  let value = data;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      value = {};
    }
  }
  if (!isRecord(value)) return null;
  if (Array.isArray(value.summary_json) || typeof value.markdown === 'string') {
    return value as unknown as StoredSummary;
  }
  return { sections: normalizeLegacySections(value) };
}

/** Which view a summary needs; no summary is legacy without content. */
export function detectSummaryFormat(summary: unknown, structured: boolean): SummaryFormat {
  if (structured) return 'structured';
  if (!isRecord(summary)) return 'legacy';
  if (Array.isArray(summary.summary_json)) return 'blocks';
  if (typeof summary.markdown === 'string') return 'markdown';
  return 'legacy';
}
