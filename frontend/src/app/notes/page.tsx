import { useParams } from 'react-router-dom';
import { findSampleNote } from '../../notes/sample-notes';
import NotFoundPage from '../not-found';

const icon = (d: string) => (
  <svg aria-hidden="true" viewBox="0 0 24 24" className="h-4 w-4" fill="none" stroke="currentColor" strokeWidth="2">
    <path d={d} />
  </svg>
);

export default function NotePage() {
  const { id } = useParams();
  const note = findSampleNote(id);
  if (!note) return <NotFoundPage />;
  return (
    // The note scrolls as a whole; the keyboard reaches it too.
    <div className="custom-scrollbar h-full overflow-y-auto focus-visible:outline-2 focus-visible:outline-primary" tabIndex={0} role="region" aria-label={note.title}>
      <article className="mx-auto max-w-[56rem] p-8" data-testid="sample-note">
        <h1 className="text-3xl font-bold">{note.title}</h1>
        <div className="mt-3 flex flex-wrap items-center gap-4 text-sm text-muted-foreground" data-testid="note-meta">
          <span className="flex items-center gap-1" data-testid="note-date">
            {icon('M3 5h18v16H3zM16 3v4M8 3v4M3 10h18')}
            {note.date}
          </span>
          {note.time && (
            <span className="flex items-center gap-1" data-testid="note-time">
              {icon('M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM12 6v6l4 2')}
              {note.time}
            </span>
          )}
          {note.attendees && (
            <span className="flex items-center gap-1" data-testid="note-attendees">
              {icon('M17 21v-2a4 4 0 0 0-4-4H5a4 4 0 0 0-4 4v2M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM23 21v-2a4 4 0 0 0-3-3.9M16 3.1a4 4 0 0 1 0 7.8')}
              {note.attendees.join(', ')}
            </span>
          )}
        </div>
        <div className="mt-3 flex flex-wrap gap-2">
          {note.tags.map((tag) => (
            <span key={tag} data-testid="note-tag" className="flex items-center gap-1 rounded-full bg-blue-100 px-2 py-0.5 text-xs text-blue-800">
              {icon('M20.6 13.4 13.4 20.6a2 2 0 0 1-2.8 0L2 12V2h10l8.6 8.6a2 2 0 0 1 0 2.8zM7 7h.01')}
              {tag}
            </span>
          ))}
        </div>
        {/* Fixed text of the build, never outside input. */}
        <div className="note-body mt-6" data-testid="note-body" dangerouslySetInnerHTML={{ __html: note.body }} />
      </article>
    </div>
  );
}
