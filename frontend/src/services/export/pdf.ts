// The PDF export: A4 portrait in points, Helvetica, with the provenance
// record embedded as an XMP packet in a namespace of our own. Texts are
// written as they stand (a PDF viewer does not link typed addresses the way a
// Markdown viewer does).
import type { jsPDF as JsPdf } from 'jspdf';
import { buildExportProvenance, EXPORT_FORMATS, EXPORT_KEYWORDS, EXPORT_SUBJECT, type ExportDocumentModel } from './exportModel';
import { actionItemLine, excludedNote, metadataParts, metadataPartText, reviewLine, sectionItemLine } from './exportText';
import { lazyModule } from './lazyModule';

export const PROVENANCE_XMP_NAMESPACE = 'https://pelko.dovrane.com/ns/export-provenance/1.0/';

const PAGE_HEIGHT = 841.89;
const MARGIN_X = 48;
const MARGIN_Y = 56;
const CONTENT_WIDTH = 595.28 - 2 * MARGIN_X;
const LINE_HEIGHT = 1.35;

type Rgb = readonly [number, number, number];
const INK: Rgb = [17, 24, 39];
const GREY: Rgb = [107, 114, 128];
const NOTE: Rgb = [146, 64, 14];

const loadJsPdf = lazyModule(() => import('jspdf'));

const escapeXml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&apos;');

/** A complete XMP packet carrying the provenance JSON as one property of our namespace. */
export function provenanceXmp(json: string): string {
  return (
    '<?xpacket begin="\uFEFF" id="W5M0MpCehiHzreSzNTczkc9d"?>' +
    '<x:xmpmeta xmlns:x="adobe:ns:meta/">' +
    '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' +
    `<rdf:Description rdf:about="" xmlns:pelko="${PROVENANCE_XMP_NAMESPACE}">` +
    `<pelko:provenance>${escapeXml(json)}</pelko:provenance>` +
    '</rdf:Description></rdf:RDF></x:xmpmeta>' +
    '<?xpacket end="w"?>'
  );
}

interface Step {
  style?: 'normal' | 'bold' | 'italic';
  size: number;
  color?: Rgb;
  gap: number;
  indent?: number;
}

export async function writePdf(model: ExportDocumentModel): Promise<Blob> {
  const json = JSON.stringify(buildExportProvenance(model));
  const { jsPDF } = await loadJsPdf();
  const doc: JsPdf = new jsPDF({ orientation: 'portrait', unit: 'pt', format: 'a4' });
  doc.setProperties({ title: model.meta.title, subject: EXPORT_SUBJECT, author: 'Pelko', creator: 'Pelko', keywords: EXPORT_KEYWORDS });
  // `true`: the packet is complete XMP of our own, written as it is.
  doc.addMetadata(provenanceXmp(json), true);

  let y = MARGIN_Y;
  const write = (text: string, { style = 'normal', size, color = INK, gap, indent = 0 }: Step) => {
    doc.setFont('helvetica', style);
    doc.setFontSize(size);
    doc.setTextColor(color[0], color[1], color[2]);
    const lineHeight = size * LINE_HEIGHT;
    for (const line of doc.splitTextToSize(text, CONTENT_WIDTH - indent) as string[]) {
      if (y + lineHeight > PAGE_HEIGHT - MARGIN_Y) {
        doc.addPage();
        y = MARGIN_Y;
      }
      doc.text(line, MARGIN_X + indent, y, { baseline: 'top' });
      y += lineHeight;
    }
    y += gap;
  };

  write(model.meta.title, { style: 'bold', size: 22, gap: 8 });
  write(reviewLine(model.meta), { style: 'italic', size: 10, color: GREY, gap: 4 });
  const parts = metadataParts(model.meta);
  if (parts.length > 0) write(parts.map(metadataPartText).join('   •   '), { size: 9, color: GREY, gap: 12 });
  else y += 6;

  for (const section of model.sections) {
    write(section.title.trim(), { style: 'bold', size: 15, gap: 8 });
    for (const item of section.items) {
      const text = sectionItemLine(item);
      if (item.kind === 'heading1') write(text, { style: 'bold', size: 14, gap: 6 });
      else if (item.kind === 'heading2') write(text, { style: 'bold', size: 12, gap: 6 });
      else if (item.kind === 'bullet') write(`•  ${text}`, { size: 11, gap: 4, indent: 12 });
      else write(text, { size: 11, gap: 6 });
    }
    y += 4;
  }
  if (model.actionItems.length > 0) {
    write('Action Items', { style: 'bold', size: 15, gap: 8 });
    for (const item of model.actionItems) write(`•  ${actionItemLine(item)}`, { size: 11, gap: 4, indent: 12 });
    y += 4;
  }
  if (model.excludedActionItemCount > 0) {
    write(excludedNote(model.excludedActionItemCount), { style: 'italic', size: 9, color: NOTE, gap: 0 });
  }

  return new Blob([doc.output('arraybuffer')], { type: EXPORT_FORMATS.pdf.mediaType });
}
