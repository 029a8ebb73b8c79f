// Toasts sit at the bottom centre of the window, where a page may keep a box
// the person types in (the meeting page's context box). While such a box is
// shown, the toasts are lifted above it, so that they never cover what is
// being typed; they go back to the bottom once it is gone.
import { useLayoutEffect, useRef, type RefObject } from 'react';

/** The CSS property the application's toaster reads its bottom offset from. */
export const TOAST_BOTTOM_OFFSET = '--pelko-toast-bottom-offset';
/** The toaster's bottom offset when nothing is to be kept clear (sonner's own). */
export const TOAST_DEFAULT_BOTTOM = '24px';
// Room between the box and the lowest toast.
const GAP_PX = 12;

/** Keeps the bottom toasts above the element of `ref` while it is mounted. */
export function useToastsAbove<T extends HTMLElement>(): RefObject<T | null> {
  const ref = useRef<T | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const root = document.documentElement;
    const place = () => {
      const lift = Math.max(0, window.innerHeight - element.getBoundingClientRect().top) + GAP_PX;
      root.style.setProperty(TOAST_BOTTOM_OFFSET, `${Math.round(lift)}px`);
    };
    place();
    // The box can be resized by hand and moves when the window does.
    const observer = new ResizeObserver(place);
    observer.observe(element);
    window.addEventListener('resize', place);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', place);
      root.style.removeProperty(TOAST_BOTTOM_OFFSET);
    };
  }, []);
  return ref;
}
