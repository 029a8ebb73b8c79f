// @vitest-environment node
// Exporting an approved summary: what the model keeps, the Markdown file
// byte for byte, the file names, and the Word and PDF files as other
// programs read them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  buildExportDocumentModel,
  buildExportMeta,
  buildExportProvenance,
  ExportApprovalError,
  ExportSourceLinkError,
  PROVENANCE_SCHEMA,
  type ExportDocumentModel,
} from '../../src/services/export/exportModel';
import { exportFileName } from '../../src/services/export/fileName';
import { escapeFrontMatterJson, sanitizeMarkdownText, writeMarkdown } from '../../src/services/export/markdown';
import { writeDocx } from '../../src/services/export/docx';
import { writePdf } from '../../src/services/export/pdf';
import type { MeetingTranscriptSegment } from '../../src/services/meetingTranscripts';
import type { DraftBlock, SummaryDraftResponse } from '../../src/services/summaryDraft';

const GOLDEN = join(__dirname, 'golden', 'summary-export.md');
const EXPORTED_AT = '18/12/2026, 03:10:00';

const segments: MeetingTranscriptSegment[] = [
  { id: 'seg-1', text: 'a', timestamp: '00:00:59', audio_start_time: 59.9 },
  { id: 'seg-2', text: 'b', timestamp: '01:02:05', audio_start_time: 3725 },
  { id: 'seg-3', text: 'c', timestamp: '10:02 AM <b>' }, // no audio start: its own time text
];

const block = (id: string, type: DraftBlock['type'], content: string, status: DraftBlock['status'], chunk = 'seg-1'): DraftBlock => ({
  id,
  type,
  content,
  status,
  source_chunk_id: chunk,
});

function approvedResponse(): SummaryDraftResponse {
  return {
    status: 'approved',
    model: 'llama3.2:3b',
    template_id: 'standard',
    generated_at: '2026-12-18T01:00:00Z',
    approved_at: '2026-12-18T02:00:00Z',
    approved_by: 'Ana <ana@example.com>',
    draft: {
      meeting_id: 'm-1',
      status: 'approved',
      sections: [
        {
          title: 'Overview [draft]',
          blocks: [
            block('b1', 'text', 'See https://example.com/a and WWW.example.org or ftp://x', 'approved'),
            block('b2', 'bullet', 'Mail ana@example.com about <b>this</b> [link](javascript:alert(1))', 'approved', 'seg-2'),
            block('b3', 'bullet', 'Tabs\tand\nlines\u0007 and back\\slash  ', 'approved', 'seg-3'),
            block('b4', 'heading2', 'Details', 'approved'),
            block('b5', 'text', 'still a draft', 'draft'),
            block('b6', 'text', 'edited, not re-approved', 'edited'),
            block('b7', 'text', 'Closing words', 'approved', 'seg-2'),
          ],
        },
        { title: 'Rejected topics', blocks: [block('r1', 'bullet', 'gone', 'rejected'), block('r2', 'text', 'gone too', 'rejected')] },
        {
          title: 'Decisions',
          blocks: [block('d1', 'heading1', 'Ship it', 'approved'), block('d2', 'bullet', 'Friday', 'approved', 'seg-2')],
        },
      ],
    },
    action_items: [
      { id: 'a1', text: ' Send the notes ', status: 'approved', source_chunk_id: 'seg-2', assignee: 'Ana', due: 'Friday' },
      { id: 'a2', text: 'Book the room', status: 'approved', source_chunk_id: 'seg-1', assignee: null, due: '  ' },
      { id: 'a3', text: 'Still a draft', status: 'draft', source_chunk_id: 'seg-1', assignee: null, due: null },
      { id: 'a4', text: 'Rejected', status: 'rejected', source_chunk_id: 'seg-1', assignee: null, due: null },
    ],
  };
}

async function modelOf(response: SummaryDraftResponse, loaded: MeetingTranscriptSegment[] = segments, title = 'Weekly Sync: Q3 <b>') {
  const meta = buildExportMeta({ meetingId: 'm-1', meetingTitle: title, meetingDate: 'Dec 18, 2026', draftResponse: response }, () => EXPORTED_AT);
  return buildExportDocumentModel(response, meta, async () => loaded);
}

describe('the export model', () => {
  it('keeps approved points only, leaves out sections with none, and counts the items left out', async () => {
    const model = await modelOf(approvedResponse());
    expect(model.sections.map((s) => [s.title, s.items.map((i) => `${i.id} ${i.kind} ${i.sourceTs}`)])).toEqual([
      ['Overview [draft]', ['b1 text [00:59]', 'b2 bullet [62:05]', 'b3 bullet 10:02 AM <b>', 'b4 heading2 [00:59]', 'b7 text [62:05]']],
      ['Decisions', ['d1 heading1 [00:59]', 'd2 bullet [62:05]']],
    ]);
    expect(model.actionItems.map((i) => i.id)).toEqual(['a1', 'a2']);
    expect(model.excludedActionItemCount).toBe(2);
  });

  it.each([
    ['the summary status', (r: SummaryDraftResponse) => ({ ...r, status: 'draft' as const })],
    ['the draft status', (r: SummaryDraftResponse) => ({ ...r, draft: { ...r.draft!, status: 'draft' as const } })],
  ])('refuses while %s is not approved, before reading the transcript', async (_name, change) => {
    let read = false;
    const response = change(approvedResponse());
    const meta = buildExportMeta({ meetingId: 'm-1', draftResponse: response }, () => EXPORTED_AT);
    await expect(buildExportDocumentModel(response, meta, async () => ((read = true), segments))).rejects.toBeInstanceOf(ExportApprovalError);
    expect(read).toBe(false);
  });

  it.each([
    ['an approved action item cites a segment that is gone, though every block resolves', segments.filter((s) => s.id !== 'seg-2').concat({ ...segments[1], id: 'seg-2x' })],
    ['the segments cannot be read', null],
  ])('refuses with the source-link error when %s', async (_name, loaded) => {
    const response = approvedResponse();
    if (loaded) {
      // Blocks citing seg-2 are dropped so that only the action item is left unresolved.
      for (const section of response.draft!.sections) section.blocks = section.blocks.filter((b) => b.source_chunk_id !== 'seg-2');
    }
    const meta = buildExportMeta({ meetingId: 'm-1', draftResponse: response }, () => EXPORTED_AT);
    const load = async () => {
      if (!loaded) throw 'database is locked';
      return loaded;
    };
    const refused = buildExportDocumentModel(response, meta, load);
    await expect(refused).rejects.toBeInstanceOf(ExportSourceLinkError);
    await expect(refused).rejects.toMatchObject({
      name: 'ExportSourceLinkError',
      message: 'Export blocked because an approved AI item has no verified source timestamp.',
    });
  });

  it('writes the provenance keys in their order and leaves blank approval details out', async () => {
    const response = { ...approvedResponse(), approved_by: '  ', model: null };
    const record = buildExportProvenance(await modelOf(response));
    expect(Object.keys(record)).toEqual([
      'schema',
      'ai_generated',
      'human_reviewed',
      'source_linked',
      'source_links',
      'meeting_id',
      'exported_at',
      'approved_at',
    ]);
    expect(record).toMatchObject({ schema: PROVENANCE_SCHEMA, ai_generated: true, human_reviewed: true, source_linked: true });
    expect(record.source_links.at(-1)).toEqual({ item_type: 'action_item', item_id: 'a2', source_chunk_id: 'seg-1', timestamp: '[00:59]' });
  });

  it('refuses to write a record for a model that is not approved', async () => {
    const model: ExportDocumentModel = { ...(await modelOf(approvedResponse())), summaryStatus: 'draft' };
    expect(() => buildExportProvenance(model)).toThrow(ExportApprovalError);
  });
});

describe('the Markdown file', () => {
  it('matches the golden file', async () => {
    const written = writeMarkdown(await modelOf(approvedResponse()));
    if (process.env.UPDATE_GOLDEN) writeFileSync(GOLDEN, written);
    expect(written).toBe(readFileSync(GOLDEN, 'utf8'));
  });

  it.each([
    ['a link', 'see https://x.org/a', 'see https ://x.org/a'],
    ['schemes in any case at a word start only', 'JavaScript:x data:y xhttp:z', 'JavaScript :x data :y xhttp:z'],
    ['a bare web address', 'www.example.org and WWW.-x', 'www .example.org and WWW .-x'],
    ['an e-mail address', 'ana@example.com', 'ana @ example.com'],
    ['HTML', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['a Markdown link', '[text](url)', '\\[text\\](url)'],
    ['a backslash', 'a\\b', 'a\\\\b'],
    ['breaks, tabs, controls and runs of blanks', ' a\r\n\u2029b\tc\u0000d\u007f   e ', 'a b cd e'],
  ])('makes %s inert', (_name, text, expected) => {
    expect(sanitizeMarkdownText(text)).toBe(expected);
  });

  it.each([
    ['a colon in a string', '{"exported_at":"18/12/2026, 03:10:00"}', '{"exported_at":"18/12/2026, 03\\u003a10\\u003a00"}'],
    ['brackets, parentheses, "!" and "@"', '"<a>[b](c)!@"', '"\\u003ca\\u003e\\u005bb\\u005d\\u0028c\\u0029\\u0021\\u0040"'],
    ['the dot after www', '"WWW.x www.y ww.z"', '"WWW\\u002ex www\\u002ey ww.z"'],
    ['escapes already there', '"a\\"b:\\u0041"', '"a\\"b\\u003a\\u0041"'],
    ['characters outside strings', '{"a":[1,2]}', '{"a":[1,2]}'],
  ])('front matter JSON: escapes %s', (_name, json, expected) => {
    expect(escapeFrontMatterJson(json)).toBe(expected);
  });
});

describe('the file name', () => {
  it.each([
    ['Weekly Sync: Q3', 'md', 'weekly-sync-q3-summary.md'],
    ['\\/:*?"<>|', 'md', 'meeting-summary-summary.md'],
    [undefined, 'pdf', 'meeting-summary-summary.pdf'],
    ['  Plan   <A|B>  ', 'docx', 'plan-a-b-summary.docx'],
    ['Ünïcode Review', 'md', 'ünïcode-review-summary.md'],
  ])('%j gives %s', (title, ext, name) => {
    expect(exportFileName(title, ext)).toBe(name);
  });
});

// Every folder the written files went to, removed when the file's tests end.
const made: string[] = [];
const tempDir = () => {
  const dir = mkdtempSync(join(tmpdir(), 'pelko-export-'));
  made.push(dir);
  return dir;
};
afterAll(() => made.forEach((dir) => rmSync(dir, { recursive: true, force: true })));
const has = (tool: string) => {
  try {
    execFileSync('which', [tool], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const decodeXml = (text: string) =>
  text.replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

describe('the Word file', () => {
  it('carries the document properties and the provenance record', async () => {
    const model = await modelOf(approvedResponse());
    const file = join(tempDir(), 'summary.docx');
    writeFileSync(file, Buffer.from(await (await writeDocx(model)).arrayBuffer()));

    const core = execFileSync('unzip', ['-p', file, 'docProps/core.xml'], { encoding: 'utf8' });
    const property = (tag: string) => decodeXml(core.match(new RegExp(`<${tag}[^>]*>([^<]*)</${tag}>`))?.[1] ?? '');
    expect(property('dc:title')).toBe('Weekly Sync: Q3 <b>');
    expect(property('dc:subject')).toBe('AI-assisted meeting export with human review and source links');
    expect(property('dc:creator')).toBe('Pelko');
    expect(property('cp:keywords')).toBe('Pelko; AI-generated; human-reviewed; source-linked');
    expect(JSON.parse(property('dc:description'))).toEqual(buildExportProvenance(model));

    // Texts are written as they stand, not sanitised.
    const body = decodeXml(execFileSync('unzip', ['-p', file, 'word/document.xml'], { encoding: 'utf8' }));
    expect(body).toContain('[62:05] Mail ana@example.com about <b>this</b>');
    expect(body).toContain('[62:05] — Send the notes — Ana — Friday');
    expect(body).toContain('Note: 2 action items not yet approved — not included.');
  });
});

describe('the PDF file', () => {
  const poppler = has('pdfinfo') && has('pdftotext');
  if (!poppler) {
    console.warn('pdfinfo/pdftotext (poppler-utils) are not installed: the PDF checks through them are skipped.');
  }

  const writeFile = async () => {
    const model = await modelOf(approvedResponse());
    const file = join(tempDir(), 'summary.pdf');
    writeFileSync(file, Buffer.from(await (await writePdf(model)).arrayBuffer()));
    return { model, file };
  };

  it('embeds the provenance record as an XMP packet in our namespace, beside the document properties', async () => {
    const { model, file } = await writeFile();
    const bytes = readFileSync(file).toString('latin1');
    const packet = bytes.match(/<\?xpacket begin=[\s\S]*?<\?xpacket end="w"\?>/)?.[0] ?? '';
    expect(packet).toContain('xmlns:pelko="https://pelko.dovrane.com/ns/export-provenance/1.0/"');
    expect(packet).toContain(PROVENANCE_SCHEMA);
    const json = decodeXml(packet.match(/<pelko:provenance>([^<]*)<\/pelko:provenance>/)?.[1] ?? '');
    expect(JSON.parse(Buffer.from(json, 'latin1').toString('utf8'))).toEqual(buildExportProvenance(model));
    // The document information dictionary, as a reader without poppler sees it.
    for (const entry of [
      '/Title (Weekly Sync: Q3 <b>)',
      '/Subject (AI-assisted meeting export with human review and source links)',
      '/Author (Pelko)',
      '/Creator (Pelko)',
      '/Keywords (Pelko; AI-generated; human-reviewed; source-linked)',
    ]) {
      expect(bytes).toContain(entry);
    }
  });

  it('draws the review line, the timestamps and the bullets as written, without the Markdown sanitiser', async () => {
    const { file } = await writeFile();
    // The page streams are not compressed: every drawn line is one "(…) Tj" string in WinAnsi.
    const winAnsi: Record<string, string> = { '\x95': '•', '\x97': '—', '\xb7': '·' };
    const drawn = [...readFileSync(file).toString('latin1').matchAll(/\(((?:\\.|[^\\)])*)\) Tj/g)].map((m) =>
      m[1].replace(/\\(.)/g, '$1').replace(/[\x95\x97\xb7]/g, (c) => winAnsi[c]),
    );
    expect(drawn).toContain('AI-generated · reviewed & approved by Ana <ana@example.com> on 2026-12-18T02:00:00Z');
    expect(drawn).toContain('Meeting date: Dec 18, 2026   •   Model: llama3.2:3b   •   Exported: 18/12/2026, 03:10:00');
    expect(drawn).toContain('[00:59] See https://example.com/a and WWW.example.org or ftp://x');
    expect(drawn).toContain('•  [62:05] Mail ana@example.com about <b>this</b> [link](javascript:alert(1))');
    expect(drawn).toContain('•  [62:05] — Send the notes — Ana — Friday');
    expect(drawn).not.toContain('Rejected topics');
    expect(drawn.at(-1)).toBe('Note: 2 action items not yet approved — not included.');
  });

  it.skipIf(!poppler)('has the document properties and the text as pdfinfo and pdftotext read them', async () => {
    const { file } = await writeFile();
    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    const field = (name: string) => info.match(new RegExp(`^${name}:\\s+(.*)$`, 'm'))?.[1];
    expect(field('Title')).toBe('Weekly Sync: Q3 <b>');
    expect(field('Subject')).toBe('AI-assisted meeting export with human review and source links');
    expect(field('Author')).toBe('Pelko');
    expect(field('Creator')).toBe('Pelko');
    expect(field('Keywords')).toBe('Pelko; AI-generated; human-reviewed; source-linked');

    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
    expect(text).toContain('AI-generated · reviewed & approved by Ana <ana@example.com> on 2026-12-18T02:00:00Z');
    expect(text).toMatch(/^\s*\[00:59\] See https:\/\/example\.com\/a/m);
    expect(text).toMatch(/•\s+\[62:05\] Mail ana@example\.com about <b>this<\/b>/);
    expect(text).toMatch(/•\s+\[62:05\] — Send the notes — Ana — Friday/);
  });
});
