// The format-neutral model of an exported summary and its provenance record.
// Two gates guard every export: the whole summary must be approved, and every
// exported point must resolve to a transcript segment that still exists and
// gives a timestamp. Only approved points are exported.
import {
  buildSourceTimestampIndex,
  fetchAllMeetingTranscripts,
  type MeetingTranscriptSegment,
} from '../meetingTranscripts';
import type { BlockType, SummaryDraftResponse, SummaryStatus } from '../summaryDraft';

export const PROVENANCE_SCHEMA = 'com.dovrane.pelko.export-provenance/v1';

/** Document properties of the Word and PDF files. */
export const EXPORT_SUBJECT = 'AI-assisted meeting export with human review and source links';
export const EXPORT_KEYWORDS = 'Pelko; AI-generated; human-reviewed; source-linked';

export class ExportApprovalError extends Error {
  constructor() {
    super('Export blocked because the whole summary is not approved.');
    this.name = 'ExportApprovalError';
  }
}

export class ExportSourceLinkError extends Error {
  constructor(options?: { cause?: unknown }) {
    super('Export blocked because an approved AI item has no verified source timestamp.', options);
    this.name = 'ExportSourceLinkError';
  }
}

export type ExportFormat = 'markdown' | 'docx' | 'pdf';

export const EXPORT_FORMATS: Record<ExportFormat, { extension: string; mediaType: string; successLabel: string }> = {
  markdown: { extension: 'md', mediaType: 'text/markdown', successLabel: 'Markdown' },
  docx: {
    extension: 'docx',
    mediaType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
    successLabel: 'Word (.docx)',
  },
  pdf: { extension: 'pdf', mediaType: 'application/pdf', successLabel: 'PDF' },
};

export interface ExportMeta {
  meetingId: string;
  title: string;
  meetingDate?: string;
  exportedAt: string;
  approvedAt?: string;
  approvedBy?: string;
  model?: string;
}

export type ExportItemKind = BlockType;

export interface ExportSectionItem {
  id: string;
  sourceChunkId: string;
  sourceTs: string;
  kind: ExportItemKind;
  text: string;
}

export interface ExportSection {
  title: string;
  items: ExportSectionItem[];
}

export interface ExportActionItem {
  id: string;
  sourceChunkId: string;
  sourceTs: string;
  text: string;
  assignee: string | null;
  due: string | null;
}

export interface ExportDocumentModel {
  meta: ExportMeta;
  summaryStatus: SummaryStatus;
  sections: ExportSection[];
  actionItems: ExportActionItem[];
  /** Action items left out because they are not approved (rejected ones included). */
  excludedActionItemCount: number;
}

export interface ExportSourceLink {
  item_type: 'summary_block' | 'action_item';
  item_id: string;
  source_chunk_id: string;
  timestamp: string;
}

/** The machine-readable record every export carries; key order is part of the format. */
export interface ExportProvenance {
  schema: typeof PROVENANCE_SCHEMA;
  ai_generated: true;
  human_reviewed: boolean;
  source_linked: boolean;
  source_links: ExportSourceLink[];
  meeting_id: string;
  exported_at: string;
  approved_at?: string;
  approved_by?: string;
  model?: string;
}

/** The export time as the user reads it; tests pass a fixed one. */
export type ExportClock = () => string;
export const localeClock: ExportClock = () => new Date().toLocaleString();

const present = (value: string | null | undefined) => (value != null && value.trim() !== '' ? value : undefined);

export function buildExportMeta(
  input: { meetingId: string; meetingTitle?: string; meetingDate?: string; draftResponse: SummaryDraftResponse },
  clock: ExportClock = localeClock,
): ExportMeta {
  const { draftResponse } = input;
  return {
    meetingId: input.meetingId,
    title: input.meetingTitle?.trim() || 'Meeting Summary',
    meetingDate: input.meetingDate,
    exportedAt: clock(),
    approvedAt: draftResponse.approved_at ?? undefined,
    approvedBy: draftResponse.approved_by ?? undefined,
    model: draftResponse.model ?? undefined,
  };
}

function requireApproved(response: SummaryDraftResponse) {
  if (response.status !== 'approved' || response.draft?.status !== 'approved') throw new ExportApprovalError();
}

const KINDS: readonly string[] = ['heading1', 'heading2', 'bullet', 'text'] satisfies BlockType[];

export type SegmentLoader = (meetingId: string) => Promise<MeetingTranscriptSegment[]>;

/**
 * The model of what may be exported from `response`. Throws
 * `ExportApprovalError` unless the whole summary is approved, and
 * `ExportSourceLinkError` when the segments cannot be read or an approved point
 * cites one that is gone or has no timestamp.
 */
export async function buildExportDocumentModel(
  response: SummaryDraftResponse,
  meta: ExportMeta,
  loadSegments: SegmentLoader = fetchAllMeetingTranscripts,
): Promise<ExportDocumentModel> {
  requireApproved(response);
  let index: Map<string, string>;
  try {
    index = buildSourceTimestampIndex(await loadSegments(meta.meetingId));
  } catch (cause) {
    throw new ExportSourceLinkError({ cause });
  }
  // The segments took a while to load; the draft object may have been swapped meanwhile.
  requireApproved(response);

  const resolve = (rawId: string, rawChunk: string) => {
    const id = (rawId ?? '').trim();
    const sourceChunkId = (rawChunk ?? '').trim();
    const sourceTs = (index.get(sourceChunkId) ?? '').trim();
    if (!id || !sourceChunkId || !sourceTs) throw new ExportSourceLinkError();
    return { id, sourceChunkId, sourceTs };
  };

  const sections: ExportSection[] = [];
  for (const section of response.draft?.sections ?? []) {
    const items = section.blocks
      .filter((block) => block.status === 'approved')
      .map((block) => ({
        ...resolve(block.id, block.source_chunk_id),
        kind: (KINDS.includes(block.type) ? block.type : 'text') as ExportItemKind,
        text: block.content,
      }));
    if (items.length > 0) sections.push({ title: section.title, items });
  }

  const actionItems: ExportActionItem[] = [];
  let excludedActionItemCount = 0;
  for (const item of response.action_items ?? []) {
    if (item.status !== 'approved') {
      excludedActionItemCount += 1;
      continue;
    }
    actionItems.push({ ...resolve(item.id, item.source_chunk_id), text: item.text, assignee: item.assignee, due: item.due });
  }

  return { meta, summaryStatus: response.status, sections, actionItems, excludedActionItemCount };
}

/** Whether there is anything to write at all. */
export function hasExportContent(model: ExportDocumentModel): boolean {
  return model.sections.length > 0 || model.actionItems.length > 0;
}

/** The provenance record of `model`; repeats both gates, so no writer can emit an unreviewed or unlinked file. */
export function buildExportProvenance(model: ExportDocumentModel): ExportProvenance {
  const source_links: ExportSourceLink[] = [
    ...model.sections.flatMap((section) =>
      section.items.map((item) => ({
        item_type: 'summary_block' as const,
        item_id: item.id,
        source_chunk_id: item.sourceChunkId,
        timestamp: item.sourceTs,
      })),
    ),
    ...model.actionItems.map((item) => ({
      item_type: 'action_item' as const,
      item_id: item.id,
      source_chunk_id: item.sourceChunkId,
      timestamp: item.sourceTs,
    })),
  ];
  const human_reviewed = model.summaryStatus === 'approved';
  const source_linked =
    source_links.length > 0 &&
    source_links.every((link) => [link.item_id, link.source_chunk_id, link.timestamp].every((v) => present(v) !== undefined));
  if (!human_reviewed) throw new ExportApprovalError();
  if (source_links.length > 0 && !source_linked) throw new ExportSourceLinkError();

  const record: ExportProvenance = {
    schema: PROVENANCE_SCHEMA,
    ai_generated: true,
    human_reviewed,
    source_linked,
    source_links,
    meeting_id: model.meta.meetingId,
    exported_at: model.meta.exportedAt,
  };
  const approvedAt = present(model.meta.approvedAt)?.trim();
  const approvedBy = present(model.meta.approvedBy)?.trim();
  const modelName = present(model.meta.model)?.trim();
  if (approvedAt) record.approved_at = approvedAt;
  if (approvedBy) record.approved_by = approvedBy;
  if (modelName) record.model = modelName;
  return record;
}
