// Route paths of the interface that get a page shell of their own in the build
// ("/settings" -> "settings.html"), so that "/settings", "/settings/" and
// "/settings.html" serve the same document. Every shell is a copy of index.html;
// the client-side router picks the page.
export const STATIC_ROUTES = [
  'meeting-details',
  'settings',
  'actions',
  'design',
  'design/hitl',
  'design/learning',
  'design/report',
  'design/speakers',
  'design/tour',
  'notes/action-items',
  'notes/product-review',
  'notes/project-ideas',
  'notes/team-sync-dec-26',
  '404',
] as const;
