// The four fixed sample notes, reached only by their route /notes/<id>.

export interface SampleNote {
  id: string;
  title: string;
  date: string;
  time?: string;
  attendees?: string[];
  tags: string[];
  /** Fixed HTML, written here and nowhere else. */
  body: string;
}

// The body's headings sit below the page's title (its one h1) in the outline,
// and its list items are grouped for assistive technology without a list
// element's styling.
const h1 = (text: string) => `<h2>${text}</h2>`;
const h2 = (text: string) => `<h3>${text}</h3>`;
const group = (items: string) => `<div role="list">${items}</div>`;
// An open to-do shows an empty box; a screen reader says what it is.
const todo = (items: string[]) =>
  group(
    items
      .map((t) => `<li data-todo="open"><span class="note-todo-box" aria-hidden="true"></span><span class="sr-only">To do: </span>${t}</li>`)
      .join(''),
  );
const bullets = (items: string[]) => group(items.map((t) => `<li>${t}</li>`).join(''));
const numbered = (items: string[]) => items.map((t, i) => `<p>${i + 1}. ${t}</p>`).join('');

export const SAMPLE_NOTES: readonly SampleNote[] = [
  {
    id: 'action-items',
    title: 'Action Items',
    date: '2024-12-26',
    tags: ['Tasks', 'Todo', 'Planning'],
    body:
      h1('Action Items') +
      h2('High Priority') +
      todo(['Prepare the release notes for version 1.1', 'Review the security audit findings', 'Sign the release build']) +
      h2('Medium Priority') +
      todo(['Update the dependency list', 'Rotate the test machines', 'Archive last quarter\u2019s logs']) +
      h2('Low Priority') +
      todo(['Tidy the shared drive', 'Remove unused feature flags', 'Clean up old branches']),
  },
  {
    id: 'product-review',
    title: 'Product Review',
    date: '2024-12-26',
    time: '2:00 PM - 3:00 PM',
    attendees: ['Alex Morgan', 'Sam Rivera', 'Jordan Lee'],
    tags: ['Product', 'Review', 'Quarterly'],
    body:
      h1('Product Review Meeting') +
      h2('Overview') +
      '<p>Quarterly review of the product roadmap and key metrics with the stakeholders.</p>' +
      h2('Discussion Points') +
      numbered(['Adoption grew steadily over the quarter', 'Onboarding still loses too many new users', 'Search is the most requested improvement']) +
      h2('Action Items') +
      todo(['Draft the onboarding changes', 'Size the search work', 'Share the metrics dashboard']),
  },
  {
    id: 'project-ideas',
    title: 'Project Ideas',
    date: '2024-12-26',
    tags: ['Ideas', 'Planning'],
    body:
      h1('Project Ideas') +
      h2('New Features') +
      numbered(['Calendar integration for upcoming meetings', 'Shared meeting templates', 'Weekly digest of action items']) +
      h2('Improvements') +
      bullets(['Faster start-up', 'Clearer error messages', 'Keyboard navigation everywhere']),
  },
  {
    id: 'team-sync-dec-26',
    title: 'Team Sync - Dec 26',
    date: '2024-12-26',
    time: '10:00 AM - 11:00 AM',
    attendees: ['Alex Morgan', 'Sam Rivera', 'Jordan Lee'],
    tags: ['Team Sync', 'Weekly', 'Product'],
    body:
      h1('Meeting Summary') +
      '<p>The team reviewed progress on the release and agreed on next week\u2019s priorities.</p>' +
      h2('Agenda Items') +
      numbered(['Release status', 'Support queue', 'Hiring plan']) +
      h2('Key Decisions') +
      bullets(['Ship the release on Monday', 'Freeze new features until January', 'Hold a retrospective after the release']) +
      h2('Action Items') +
      todo(['The engineering lead prepares the release checklist', 'The designer updates the onboarding screens', 'The product manager schedules the retrospective']) +
      h2('Notes') +
      bullets(['The support queue is back to normal', 'Two interviews are planned next week', 'Office closed on January 1']),
  },
];

export function findSampleNote(id: string | undefined): SampleNote | undefined {
  return SAMPLE_NOTES.find((n) => n.id === id);
}
