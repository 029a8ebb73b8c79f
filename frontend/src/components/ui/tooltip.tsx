// Tooltips without their library on the first screen. The tooltip primitive
// and the positioning it brings load when a person first points at or
// focuses a control of the first screen that carries a tooltip (`Hint`), or
// with a page that uses them (`tooltipParts`). What stays here is small: the
// shell's tooltip provider, which keeps the tooltips of the window one group
// (once one has shown, the next opens at once, as long as the pointer moves
// on quickly), and the stand-in that holds a control until its tooltip is
// loaded.
import {
  cloneElement,
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type FocusEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
} from 'react';

/** How long a tooltip waits before it opens, and how long after one closed the next opens at once. */
export const TOOLTIP_DELAY_MS = 700;
export const TOOLTIP_SKIP_DELAY_MS = 300;

interface TooltipGroup {
  /** A tooltip is open, or closed less than the skip delay ago: the next opens without waiting. */
  instant: boolean;
  openChanged: (open: boolean) => void;
}

const Group = createContext<TooltipGroup>({ instant: false, openChanged: () => {} });

export function useTooltipGroup(): TooltipGroup {
  return useContext(Group);
}

export function TooltipProvider({ children }: { children: ReactNode }) {
  const [instant, setInstant] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const openChanged = useCallback((open: boolean) => {
    clearTimeout(timer.current);
    if (open) setInstant(true);
    else timer.current = setTimeout(() => setInstant(false), TOOLTIP_SKIP_DELAY_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  const value = useMemo(() => ({ instant, openChanged }), [instant, openChanged]);
  return <Group.Provider value={value}>{children}</Group.Provider>;
}

type Parts = typeof import('./tooltipParts');

let loading: Promise<Parts> | null = null;
let loaded: Parts | null = null;
// What the stand-ins render from: the loaded parts, handed over only while no
// key or button is held. Handing them over replaces each control with the
// same control inside its tooltip, a new element; a press that began on the
// old one would end on the new one and click nothing.
let shown: Parts | null = null;
const pressed = new Set<string>();
const waiting = new Set<() => void>();

function handOver() {
  if (!loaded || shown || pressed.size > 0) return;
  shown = loaded;
  waiting.forEach((notify) => notify());
}

function watchPresses() {
  const down = (key: string) => pressed.add(key);
  const up = (key: string) => {
    pressed.delete(key);
    // After the click or key press that the release completes.
    if (pressed.size === 0) setTimeout(handOver, 0);
  };
  window.addEventListener('pointerdown', (e) => down(`pointer-${e.pointerId}`), true);
  window.addEventListener('pointerup', (e) => up(`pointer-${e.pointerId}`), true);
  window.addEventListener('pointercancel', (e) => up(`pointer-${e.pointerId}`), true);
  window.addEventListener('keydown', (e) => down(`key-${e.code}`), true);
  window.addEventListener('keyup', (e) => up(`key-${e.code}`), true);
  window.addEventListener('blur', () => {
    pressed.clear();
    setTimeout(handOver, 0);
  });
}

/** Loads the tooltip parts once; the stand-ins become tooltips when no press is under way. */
export function loadTooltips(): Promise<Parts> {
  if (!loading) {
    watchPresses();
    loading = import('./tooltipParts').then((parts) => {
      loaded = parts;
      handOver();
      return parts;
    });
  }
  return loading;
}

function subscribe(notify: () => void) {
  waiting.add(notify);
  return () => waiting.delete(notify);
}

export interface HintProps {
  label: ReactNode;
  /** The control: one element that takes a ref and pointer and focus handlers. */
  children: ReactElement;
  side?: 'top' | 'right' | 'bottom' | 'left';
  sideOffset?: number;
  className?: string;
}

interface ControlHandlers {
  onPointerEnter?: (e: PointerEvent) => void;
  onFocus?: (e: FocusEvent) => void;
  onBlur?: (e: FocusEvent) => void;
}

/**
 * A control with a tooltip. Until the tooltip parts are loaded it is the
 * control alone; pointing at it or focusing it loads them. A control that
 * has the focus when its tooltip arrives keeps it (and its tooltip shows, as
 * for any focused control).
 */
export function Hint(props: HintProps) {
  const parts = useSyncExternalStore(subscribe, () => shown);
  const focused = useRef(false);
  if (parts) return <parts.Hint {...props} focusOnMount={focused.current} />;
  const control = props.children as ReactElement<ControlHandlers>;
  const own = control.props;
  return cloneElement(control, {
    onPointerEnter: (e: PointerEvent) => {
      own.onPointerEnter?.(e);
      void loadTooltips();
    },
    onFocus: (e: FocusEvent) => {
      own.onFocus?.(e);
      focused.current = true;
      void loadTooltips();
    },
    onBlur: (e: FocusEvent) => {
      own.onBlur?.(e);
      focused.current = false;
    },
  });
}
