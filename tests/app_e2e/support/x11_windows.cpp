/*
 * Looks at and acts on other programs' windows through Xlib, as a test without a window manager
 * needs. Searches list the root window's children and filter them by properties the clients set,
 * such as pid, type or title. Actions send the client message or key press that a desktop would.
 * Minimise requests work differently: watch_minimise_requests() must be called first, and
 * minimise_requested() then collects the events that have arrived since.
 */
#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>

namespace pelko::e2e {
namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

// A window may go away while we look at it; that is not an error here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The 32-bit items of a window property (atoms, cardinals, windows).
std::vector<unsigned long> property_items(Display* d, Window w, Atom property, Atom type) {
  // Stays empty when the property is missing, has another type or the window is gone, so callers
  // need no separate error path. The length of 1024 counts 32-bit units, so at most 1024 items are
  // read.
  std::vector<unsigned long> items;
  Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (actual_type == type && format == 32) {
      // Xlib hands 32-bit items over as longs.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      items.assign(values, values + count);
    }
    XFree(data);
  }
  return items;
}

// The top-level windows (the root window's children).
std::vector<Window> top_levels(Display* d) {
  std::vector<Window> out;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Only direct children of the root are seen; a window placed inside a window manager's frame
  // would not be found.
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count) == 0) return out;
  out.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return out;
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::open() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  // Xlib's default handler ends the process on a protocol error, which a closing window could
  // trigger at any time. The handler is set for the whole process, not just this display.
  XSetErrorHandler(ignore_errors);
  return std::unique_ptr<XDisplay>(new XDisplay(d));
}

XDisplay::~XDisplay() { XCloseDisplay(dpy(display_)); }

std::vector<unsigned long> XDisplay::normal_windows_of(int pid) { return windows_of(pid, "_NET_WM_WINDOW_TYPE_NORMAL"); }

std::vector<unsigned long> XDisplay::dialogs_of(int pid) { return windows_of(pid, "_NET_WM_WINDOW_TYPE_DIALOG"); }

std::vector<unsigned long> XDisplay::windows_of(int pid, const char* type) {
  Display* d = dpy(display_);
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom wm_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = XInternAtom(d, type, False);
  std::vector<unsigned long> found;
  for (Window w : top_levels(d)) {
    const auto pids = property_items(d, w, wm_pid, XA_CARDINAL);
    // A window that does not state exactly one pid is skipped, since its owner is unknown.
    if (pids.size() != 1 || static_cast<int>(pids[0]) != pid) continue;
    const auto types = property_items(d, w, wm_type, XA_ATOM);
    // The type property may list several types in order of preference; a match anywhere in the
    // list is enough.
    if (std::find(types.begin(), types.end(), wanted) != types.end()) found.push_back(w);
  }
  return found;
}

std::vector<std::pair<unsigned long, int>> XDisplay::windows_titled(const std::string& text) {
  Display* d = dpy(display_);
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  std::vector<std::pair<unsigned long, int>> found;
  for (Window w : top_levels(d)) {
    if (title_of(w).find(text) == std::string::npos) continue;
    const auto pids = property_items(d, w, wm_pid, XA_CARDINAL);
    // A matching window without a usable pid is still reported, with 0 in its place.
    found.emplace_back(w, pids.size() == 1 ? static_cast<int>(pids[0]) : 0);
  }
  return found;
}

std::string XDisplay::title_of(unsigned long window) {
  Display* d = dpy(display_);
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom actual_type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is in 32-bit units, so 4096 allows a title of up to 16384 bytes; the returned count
  // is in bytes because the format is 8.
  if (XGetWindowProperty(d, window, name, 0, 4096, False, utf8, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (actual_type == utf8 && format == 8) title.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return title;
}

bool XDisplay::is_viewable(unsigned long window) {
  XWindowAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  // Zero means the window no longer exists, which counts as not viewable. A mapped window with an
  // unmapped ancestor is not viewable either.
  if (XGetWindowAttributes(dpy(display_), window, &attributes) == 0) return false;
  return attributes.map_state == IsViewable;
}

// Asks the client to close the window itself, as a title bar's close button does, so the program
// can still save, ask or refuse.
bool XDisplay::send_delete_request(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. A nonzero
  // result means only that it was sent, not that the window closed.
  const Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  return sent != 0;
}

bool XDisplay::press_return_in(unsigned long window) {
  Display* d = dpy(display_);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return false;
  // Without a window manager nobody else gives a new window the focus.
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  // Fake key events go to whichever window has the focus, so the focus change above must come
  // first. Press and release are both sent, or the key would remain held down.
  const KeyCode code = XKeysymToKeycode(d, XK_Return);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool XDisplay::has_icon(unsigned long window) {
  Display* d = dpy(display_);
  // The read may cover only the start of a large icon, which is enough to tell whether there is
  // one.
  return !property_items(d, window, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL).empty();
}

void XDisplay::watch_minimise_requests() {
  Display* d = dpy(display_);
  // Without a window manager nobody else listens; a client's request to the
  // window manager reaches every client that selects this on the root.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // Sends the selection now rather than leaving it in Xlib's buffer; requests made before the
  // server handles it are not reported.
  XFlush(d);
}

bool XDisplay::minimise_requested(unsigned long window) {
  Display* d = dpy(display_);
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  // Takes what is pending without blocking. Requests for other windows are remembered too, so
  // asking about window A does not lose one for window B read in the same pass; unrelated events
  // are dropped.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == change_state &&
        event.xclient.data.l[0] == IconicState) {
      minimise_requests_.push_back(event.xclient.window);
    }
  }
  return std::find(minimise_requests_.begin(), minimise_requests_.end(), window) != minimise_requests_.end();
}

}  // namespace pelko::e2e
