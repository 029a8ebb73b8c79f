// A stored block document (the format summaries were kept in before
// source-linked review) drawn as formatted blocks: paragraphs, headings and
// bulleted or numbered lists with their nested children. The meeting page
// shows it read-only. When editable, each block's text can be changed in
// place and the whole document is reported after every change; the document
// given first is the one edited (a later one is not taken over).
import { useRef, useState, type FormEvent, type ReactNode } from 'react';
import { openLink } from '../../services/config';
import type { BlockDocument, InlineRun, SummaryBlock, TextRun } from '../../logic/summaryFormat';

export interface SummaryBlockEditorProps {
  initialContent: BlockDocument;
  onChange?: (document: BlockDocument) => void;
  editable?: boolean;
}

function plainText(content: SummaryBlock['content']): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((run) => (run.type === 'link' ? plainText(run.content) : typeof run.text === 'string' ? run.text : ''))
    .join('');
}

function styledRun(run: TextRun, key: number): ReactNode {
  const styles = run.styles ?? {};
  let node: ReactNode = run.text;
  if (styles.code) node = <code className="rounded bg-muted px-1 font-mono text-[0.9em]">{node}</code>;
  if (styles.bold) node = <strong>{node}</strong>;
  if (styles.italic) node = <em>{node}</em>;
  if (styles.underline) node = <u>{node}</u>;
  if (styles.strike) node = <s>{node}</s>;
  return <span key={key}>{node}</span>;
}

function inlineContent(content: SummaryBlock['content']): ReactNode {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return null;
  return content.map((run: InlineRun, index) => {
    if (run.type === 'link') {
      return (
        <a
          key={index}
          href={run.href}
          className="text-link underline underline-offset-2"
          onClick={(e) => {
            e.preventDefault();
            if (/^https?:\/\//i.test(run.href)) void openLink(run.href);
          }}
        >
          {inlineContent(run.content)}
        </a>
      );
    }
    return run.type === 'text' && typeof run.text === 'string' ? styledRun(run, index) : null;
  });
}

const LIST_TYPES = { bulletListItem: 'ul', numberedListItem: 'ol' } as const;
type ListType = keyof typeof LIST_TYPES;
const isListType = (type: string): type is ListType => type in LIST_TYPES;

export function SummaryBlockEditor({ initialContent, onChange, editable = true }: SummaryBlockEditorProps) {
  // The document as edited so far; the screen is drawn once from the first one.
  const [initial] = useState(() => (Array.isArray(initialContent) ? initialContent : []));
  const documentRef = useRef<BlockDocument>(structuredClone(initial));
  const changed = useRef(onChange);
  changed.current = onChange;

  const onInput = (path: number[]) => (event: FormEvent<HTMLElement>) => {
    let blocks: SummaryBlock[] = documentRef.current;
    let block: SummaryBlock | undefined;
    for (const index of path) {
      block = blocks[index];
      blocks = block?.children ?? [];
    }
    if (!block) return;
    block.content = [{ type: 'text', text: event.currentTarget.textContent ?? '', styles: {} }];
    changed.current?.(structuredClone(documentRef.current));
  };

  const text = (block: SummaryBlock, path: number[], className = '') =>
    editable ? (
      <div
        contentEditable
        suppressContentEditableWarning
        role="textbox"
        aria-multiline="true"
        aria-label="Summary block"
        onInput={onInput(path)}
        className={`rounded outline-none focus-visible:ring-2 focus-visible:ring-ring ${className}`}
      >
        {inlineContent(block.content)}
      </div>
    ) : (
      <div className={className}>{inlineContent(block.content)}</div>
    );

  const renderBlock = (block: SummaryBlock, path: number[]): ReactNode => {
    const children = block.children?.length ? renderBlocks(block.children, path) : null;
    if (block.type === 'heading') {
      const level = Number(block.props?.level) || 1;
      // The page has its own h1 and h2; the document's headings sit below them.
      const Tag = (['h3', 'h4', 'h5'] as const)[Math.min(Math.max(level, 1), 3) - 1];
      const size = level <= 1 ? 'text-lg' : level === 2 ? 'text-base' : 'text-sm';
      return (
        <div key={path.join('.')}>
          <Tag className={`mt-2 font-semibold ${size}`}>{text(block, path)}</Tag>
          {children && <div className="ml-6">{children}</div>}
        </div>
      );
    }
    if (isListType(block.type)) {
      return (
        <li key={path.join('.')}>
          {text(block, path)}
          {children}
        </li>
      );
    }
    // Paragraphs, and block types this view has no special look for.
    return (
      <div key={path.join('.')}>
        {text(block, path, plainText(block.content) ? '' : 'min-h-5')}
        {children && <div className="ml-6">{children}</div>}
      </div>
    );
  };

  // Consecutive list items of one kind form one list.
  function renderBlocks(blocks: SummaryBlock[], parent: number[]): ReactNode[] {
    const out: ReactNode[] = [];
    let index = 0;
    while (index < blocks.length) {
      const block = blocks[index];
      if (block && isListType(block.type)) {
        const type = block.type;
        const start = index;
        const items: ReactNode[] = [];
        while (index < blocks.length && blocks[index]?.type === type) {
          items.push(renderBlock(blocks[index], [...parent, index]));
          index += 1;
        }
        const List = LIST_TYPES[type];
        out.push(
          <List key={`list-${[...parent, start].join('.')}`} className={`ml-5 space-y-1 ${List === 'ul' ? 'list-disc' : 'list-decimal'}`}>
            {items}
          </List>,
        );
      } else {
        if (block && typeof block === 'object') out.push(renderBlock(block, [...parent, index]));
        index += 1;
      }
    }
    return out;
  }

  return <div className="space-y-2 text-sm leading-relaxed">{renderBlocks(initial, [])}</div>;
}
