// Toasts, with the toast library loaded when the first toast is raised: the
// first screen shows none, and the library is a good part of a first script.
// `toast` takes the library's own calls; the toast areas (`Toaster`) stay
// empty until the library is there, and then show every toast raised so far,
// in order.
import { useSyncExternalStore } from 'react';
import type { ExternalToast, ToasterProps } from 'sonner';

type Sonner = typeof import('sonner');
type ToastId = string | number;
type Message = Parameters<Sonner['toast']>[0];
type Custom = Parameters<Sonner['toast']['custom']>[0];

let library: Sonner | null = null;
let loading: Promise<Sonner> | null = null;
const waiting = new Set<() => void>();
let earlyIds = 0;

/** Loads the toast library once; the toast areas show from then on. */
export function loadToasts(): Promise<Sonner> {
  loading ??= import('sonner').then((loaded) => {
    library = loaded;
    waiting.forEach((notify) => notify());
    return loaded;
  });
  return loading;
}

/**
 * Runs `call` on the library: at once when it is loaded, else once it is, in
 * the order the calls came. A toast raised before the library is there gets
 * its id here, so that the caller can update or dismiss it like any other.
 */
function raise(data: ExternalToast | undefined, call: (sonner: Sonner, data: ExternalToast | undefined) => ToastId): ToastId {
  if (library) return call(library, data);
  const id = data?.id ?? `early-toast-${++earlyIds}`;
  const withId = { ...data, id };
  void loadToasts().then((sonner) => call(sonner, withId));
  return id;
}

function kind(pick: (sonner: Sonner) => (message: Message, data?: ExternalToast) => ToastId) {
  return (message: Message, data?: ExternalToast): ToastId => raise(data, (sonner, d) => pick(sonner)(message, d));
}

export const toast = Object.assign(kind((s) => s.toast), {
  success: kind((s) => s.toast.success),
  error: kind((s) => s.toast.error),
  info: kind((s) => s.toast.info),
  warning: kind((s) => s.toast.warning),
  custom: (jsx: Custom, data?: ExternalToast): ToastId => raise(data, (sonner, d) => sonner.toast.custom(jsx, d)),
  dismiss: (id?: ToastId): ToastId | undefined => {
    if (library) return library.toast.dismiss(id);
    // Nothing shows before the library is there; a dismissal still follows
    // the toasts raised before it.
    if (loading) void loading.then((sonner) => sonner.toast.dismiss(id));
    return id;
  },
});

function subscribe(notify: () => void) {
  waiting.add(notify);
  return () => waiting.delete(notify);
}

/** A toast area; empty (and nothing of the library loaded) until the first toast. */
export function Toaster(props: ToasterProps) {
  const sonner = useSyncExternalStore(subscribe, () => library);
  return sonner ? <sonner.Toaster {...props} /> : null;
}
