// Text a language model wrote, shown read-only. Raw HTML in it is never
// rendered (a model can be made to write anything), images are not fetched,
// and links open in the system browser through the back end, never in the
// application's window.
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { openExternalUrl } from '../../services/config';

const components: Components = {
  a: ({ href, children }) => (
    <a
      href={href}
      className="text-link underline underline-offset-2"
      onClick={(e) => {
        e.preventDefault();
        if (href && /^https?:\/\//i.test(href)) openExternalUrl(href).catch(() => {});
      }}
    >
      {children}
    </a>
  ),
  img: ({ alt }) => <span>{alt}</span>,
};

export function ModelMarkdown({ text }: { text: string }) {
  return (
    <div className="space-y-2 text-sm leading-relaxed [&_li]:ml-5 [&_ol]:list-decimal [&_ul]:list-disc">
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
        {text}
      </Markdown>
    </div>
  );
}
