// The Word export. Texts are written as they stand: a Word document does not
// turn typed addresses into live links the way a Markdown viewer does.
import { buildExportProvenance, EXPORT_FORMATS, EXPORT_KEYWORDS, EXPORT_SUBJECT, type ExportDocumentModel } from './exportModel';
import { actionItemLine, excludedNote, metadataParts, metadataPartText, reviewLine, sectionItemLine } from './exportText';
import { lazyModule } from './lazyModule';

const loadDocx = lazyModule(() => import('docx'));

export async function writeDocx(model: ExportDocumentModel): Promise<Blob> {
  const json = JSON.stringify(buildExportProvenance(model));
  const { Document, HeadingLevel, Packer, Paragraph, TextRun } = await loadDocx();

  const children = [
    new Paragraph({ text: model.meta.title, heading: HeadingLevel.TITLE }),
    new Paragraph({ children: [new TextRun({ text: reviewLine(model.meta), italics: true, color: '666666' })] }),
  ];
  const parts = metadataParts(model.meta);
  if (parts.length > 0) {
    // Sizes are in half-points.
    children.push(
      new Paragraph({ children: [new TextRun({ text: parts.map(metadataPartText).join('  •  '), color: '666666', size: 18 })] }),
    );
  }
  for (const section of model.sections) {
    children.push(new Paragraph({ text: section.title.trim(), heading: HeadingLevel.HEADING_1 }));
    for (const item of section.items) {
      const text = sectionItemLine(item);
      if (item.kind === 'heading1') children.push(new Paragraph({ text, heading: HeadingLevel.HEADING_1 }));
      else if (item.kind === 'heading2') children.push(new Paragraph({ text, heading: HeadingLevel.HEADING_2 }));
      else if (item.kind === 'bullet') children.push(new Paragraph({ text, bullet: { level: 0 } }));
      else children.push(new Paragraph({ text }));
    }
  }
  if (model.actionItems.length > 0) {
    children.push(new Paragraph({ text: 'Action Items', heading: HeadingLevel.HEADING_1 }));
    for (const item of model.actionItems) children.push(new Paragraph({ text: actionItemLine(item), bullet: { level: 0 } }));
  }
  if (model.excludedActionItemCount > 0) {
    children.push(
      new Paragraph({
        children: [new TextRun({ text: excludedNote(model.excludedActionItemCount), italics: true, color: '92400E', size: 18 })],
      }),
    );
  }

  const doc = new Document({
    title: model.meta.title,
    subject: EXPORT_SUBJECT,
    creator: 'Pelko',
    keywords: EXPORT_KEYWORDS,
    description: json,
    sections: [{ children }],
  });
  return new Blob([await Packer.toArrayBuffer(doc)], { type: EXPORT_FORMATS.docx.mediaType });
}
