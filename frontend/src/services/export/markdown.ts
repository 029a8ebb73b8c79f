// The Markdown export. Everything a model or a person typed is made inert
// before it is written: a Markdown file is opened in viewers that render
// links, HTML and auto-linked addresses, and an exported summary must not
// carry a live link nobody reviewed as one. The provenance record goes in the
// front matter, with the characters a renderer could act on escaped inside its
// JSON strings.
import { buildExportProvenance, type ExportDocumentModel } from './exportModel';
import { excludedNote, metadataParts, nonBlank, reviewLine } from './exportText';

const BREAKS = /[\r\n\u2028\u2029\t]+/g;
const CONTROLS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;
const SCHEMES = /\b(https?|ftp|mailto|javascript|data):/gi;
const WWW = /(www)\.(?=[A-Za-z0-9-])/gi;
const TIMESTAMP_LABEL = /^\[\d+:[0-5]\d\]$/;

/** Inline text made inert: one line, no controls, no HTML, no links, no auto-linked addresses. */
export function sanitizeMarkdownText(text: string): string {
  return text
    .replace(BREAKS, ' ')
    .replace(CONTROLS, '')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/\\/g, '\\\\')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/[[\]]/g, (bracket) => `\\${bracket}`)
    .replace(SCHEMES, '$1 :')
    .replace(WWW, '$1 .')
    .replace(/@/g, ' @ ');
}

/** A "[mm:ss]" label goes in as it is; anything else a segment gave as its time is sanitised. */
function writtenTimestamp(sourceTs: string): string {
  return TIMESTAMP_LABEL.test(sourceTs) ? sourceTs : sanitizeMarkdownText(sourceTs);
}

const FRONT_MATTER_ESCAPES: Record<string, string> = {
  '<': '\\u003c',
  '>': '\\u003e',
  '[': '\\u005b',
  ']': '\\u005d',
  '(': '\\u0028',
  ')': '\\u0029',
  '!': '\\u0021',
  ':': '\\u003a',
  '@': '\\u0040',
};

/**
 * JSON text with the characters above (and the "." of "www.") escaped inside
 * its strings; escapes already there and everything outside strings are kept.
 */
export function escapeFrontMatterJson(json: string): string {
  let out = '';
  let inString = false;
  let run = ''; // the string's characters since its start or its last escape sequence
  for (let i = 0; i < json.length; i += 1) {
    const c = json[i];
    if (!inString) {
      out += c;
      if (c === '"') {
        inString = true;
        run = '';
      }
      continue;
    }
    if (c === '\\') {
      out += c + (json[i + 1] ?? '');
      i += 1;
      run = '';
    } else if (c === '"') {
      out += c;
      inString = false;
    } else if (FRONT_MATTER_ESCAPES[c]) {
      out += FRONT_MATTER_ESCAPES[c];
      run += c;
    } else if (c === '.' && run.slice(-3).toLowerCase() === 'www') {
      out += '\\u002e';
      run += c;
    } else {
      out += c;
      run += c;
    }
  }
  return out;
}

export function writeMarkdown(model: ExportDocumentModel): string {
  const provenance = buildExportProvenance(model);
  const lines: string[] = [];
  const last = () => lines[lines.length - 1];
  const blankUnlessBlank = () => {
    if (last() !== '') lines.push('');
  };

  lines.push('---');
  for (const [key, value] of Object.entries(provenance)) {
    if (value === undefined) continue;
    lines.push(`${key}: ${escapeFrontMatterJson(JSON.stringify(value))}`);
  }
  lines.push('---', '');

  lines.push(`# ${sanitizeMarkdownText(model.meta.title) || 'Meeting Summary'}`, '');
  lines.push(`> ${reviewLine(model.meta, sanitizeMarkdownText)}`, '');

  const parts = metadataParts(model.meta);
  if (parts.length > 0) {
    lines.push(parts.map((p) => `**${p.label}:** ${sanitizeMarkdownText(p.value)}`).join('  •  '), '');
  }
  lines.push('---', '');

  for (const section of model.sections) {
    lines.push(`## ${sanitizeMarkdownText(section.title)}`, '');
    let inBulletRun = false;
    for (const item of section.items) {
      const prefix = item.sourceTs ? `${writtenTimestamp(item.sourceTs)} ` : '';
      const text = prefix + sanitizeMarkdownText(item.text);
      if (item.kind === 'bullet') {
        // Consecutive bullets form one list; a run starts after an empty line.
        if (!inBulletRun) blankUnlessBlank();
        lines.push(`- ${text}`);
        inBulletRun = true;
        continue;
      }
      inBulletRun = false;
      // After a bullet run, an empty line keeps this line out of the list's last item.
      blankUnlessBlank();
      if (item.kind === 'heading1') lines.push(`# ${text}`);
      else if (item.kind === 'heading2') lines.push(`## ${text}`);
      else lines.push(text);
      lines.push('');
    }
    blankUnlessBlank();
  }

  if (model.actionItems.length > 0) {
    lines.push('## Action Items', '');
    for (const item of model.actionItems) {
      const prefix = item.sourceTs ? `${writtenTimestamp(item.sourceTs)} ` : '';
      const details = [
        ['Assignee', nonBlank(item.assignee)],
        ['Due', nonBlank(item.due)],
      ]
        .filter(([, value]) => value !== undefined)
        .map(([label, value]) => `${label}: ${sanitizeMarkdownText(value!)}`);
      const suffix = details.length > 0 ? ` (${details.join(', ')})` : '';
      lines.push(`- ${prefix}${sanitizeMarkdownText(item.text)}${suffix}`);
    }
    lines.push('');
  }

  if (model.excludedActionItemCount > 0) {
    lines.push('---', '', `_${excludedNote(model.excludedActionItemCount)}_`, '');
  }

  return `${lines.join('\n').replace(/\n+$/, '')}\n`;
}
