// Class lists every control of the interface shares.

/** The visible keyboard focus ring (3:1 against the page in both themes). */
export const focusRing = 'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring';
