// The design pages' names, for the router: the pages themselves load when first opened.
export const DESIGN_PAGE_NAMES = ['hitl', 'learning', 'report', 'speakers', 'tour'] as const;
export type DesignPageName = (typeof DESIGN_PAGE_NAMES)[number];
