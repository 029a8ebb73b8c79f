#pragma once
// A connection to the X display the application draws on, to look at its
// top-level windows and to close one the way a window manager does (a
// WM_DELETE_WINDOW client message). Window ids are plain numbers here so that
// no Xlib header reaches the tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelko::e2e {

class XDisplay {
 public:
  // Null when there is no display.
  static std::unique_ptr<XDisplay> open();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The normal top-level windows (_NET_WM_WINDOW_TYPE_NORMAL) that process
  // `pid` created (_NET_WM_PID), mapped or not.
  std::vector<unsigned long> normal_windows_of(int pid);
  // The dialogs (_NET_WM_WINDOW_TYPE_DIALOG) of process `pid`, mapped or not.
  std::vector<unsigned long> dialogs_of(int pid);
  // The top-level windows of any process whose title contains `text`, each
  // with its process id (_NET_WM_PID; 0 when unknown).
  std::vector<std::pair<unsigned long, int>> windows_titled(const std::string& text);
  // The window's title (_NET_WM_NAME); empty when it has none.
  std::string title_of(unsigned long window);
  // Whether the window is mapped and all its ancestors are.
  bool is_viewable(unsigned long window);
  // Asks the window's client to close it, as the close button of a window
  // manager does.
  bool send_delete_request(unsigned long window);
  // Gives the window the keyboard focus and presses and releases Return on
  // the keyboard (XTest), as a person confirming a dialog's default button
  // does. False when the display has no XTest.
  bool press_return_in(unsigned long window);
  // Whether the window carries an icon (_NET_WM_ICON).
  bool has_icon(unsigned long window);
  // From now on, notes the requests clients send the window manager to
  // minimise a window (WM_CHANGE_STATE to IconicState on the root window).
  void watch_minimise_requests();
  // Whether such a request came for `window` since watch_minimise_requests.
  bool minimise_requested(unsigned long window);

 private:
  explicit XDisplay(void* display) : display_(display) {}
  std::vector<unsigned long> windows_of(int pid, const char* type);
  void* display_;
  std::vector<unsigned long> minimise_requests_;
};

}  // namespace pelko::e2e
