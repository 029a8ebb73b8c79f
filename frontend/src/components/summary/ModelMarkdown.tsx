// Text a language model wrote, shown read-only. Raw HTML in it is never
// rendered (a model can be made to write anything), images are not fetched,
// and links open in the system browser through the back end, never in the
// application's window.
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { openLink } from '../../services/config';

const components: Components = {
  a: ({ href, children }) => (
    <a
      href={href}
      className="text-link underline underline-offset-2"
      onClick={(e) => {
        e.preventDefault();
        if (href && /^https?:\/\//i.test(href)) void openLink(href);
      }}
    >
      {children}
    </a>
  ),
  img: ({ alt }) => <span>{alt}</span>,
};

const HEADINGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6'] as const;

/**
 * Headings of the text moved `offset` levels down (capped at h6), so that a
 * model's "# Title" does not compete with the page's own headings.
 */
function headingComponents(offset: number): Components {
  if (offset <= 0) return components;
  const moved: Components = { ...components };
  HEADINGS.forEach((tag, level) => {
    const Tag = HEADINGS[Math.min(level + offset, HEADINGS.length - 1)];
    const size = level === 0 ? 'text-lg' : level === 1 ? 'text-base' : undefined;
    moved[tag] = ({ children }) => <Tag className={size}>{children}</Tag>;
  });
  return moved;
}

export function ModelMarkdown({ text, headingOffset = 0 }: { text: string; headingOffset?: number }) {
  return (
    <div className="space-y-2 text-sm leading-relaxed [&_:is(h1,h2,h3,h4,h5,h6)]:mt-3 [&_:is(h1,h2,h3,h4,h5,h6)]:font-semibold [&_h1]:text-lg [&_h2]:text-base [&_li]:ml-5 [&_ol]:list-decimal [&_ul]:list-disc">
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={headingComponents(headingOffset)}>
        {text}
      </Markdown>
    </div>
  );
}
