// Finds the element a tour step points at and follows its position on screen.
// The element may not be there yet (a page still loading, a pane still
// collapsed) or may go away; the search then repeats until it shows up.
import { useEffect, useRef, useState } from 'react';
import type { AnchorRect } from '../logic/tourCardPlacement';

const RETRY_MS = 150;

/** An element only counts when it takes up room on the screen. */
function isShown(element: Element): boolean {
  const box = element.getBoundingClientRect();
  return box.width > 1 && box.height > 1;
}

export function useAnchorRect(
  selector: string,
  enabled: boolean,
  getRoot: () => ParentNode | null = () => document,
): AnchorRect | null {
  const [rect, setRect] = useState<AnchorRect | null>(null);
  const root = useRef(getRoot);
  root.current = getRoot;

  useEffect(() => {
    setRect(null);
    if (!enabled || !selector) return;
    let frame = 0;
    let retry = 0;
    let last: AnchorRect | null = null;

    const find = () => {
      const element = root.current()?.querySelector(selector);
      if (element && isShown(element)) {
        element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        track(element);
      } else {
        retry = window.setTimeout(find, RETRY_MS);
      }
    };

    const track = (element: Element) => {
      frame = window.requestAnimationFrame(() => {
        if (!element.isConnected || !isShown(element)) {
          last = null;
          setRect(null);
          find();
          return;
        }
        const box = element.getBoundingClientRect();
        const next = { top: box.top, left: box.left, width: box.width, height: box.height };
        if (
          !last ||
          last.top !== next.top ||
          last.left !== next.left ||
          last.width !== next.width ||
          last.height !== next.height
        ) {
          last = next;
          setRect(next);
        }
        track(element);
      });
    };

    find();
    return () => {
      window.cancelAnimationFrame(frame);
      window.clearTimeout(retry);
    };
    // The root function is read through a ref: a new function each render must not restart the search.
  }, [selector, enabled]);

  return rect;
}
