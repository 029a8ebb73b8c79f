#pragma once
// The handlers an application installs on the builder: the setup hook, the
// window-event listener and the run-event handler. All run on the main thread.

#include <functional>
#include <memory>

#include "platform/base/result.hpp"
#include "platform/framework/app.hpp"

namespace pelko::framework {

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Destroyed };
  explicit WindowEvent(Kind k, bool is_focused = false) : kind(k), focused(is_focused) {}

  Kind kind;
  bool focused = false;  // Focused: gained (true) or lost (false)

  // CloseRequested only: keeps the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  int code = 0;          // ExitRequested and Exit: the process's exit status
  bool restart = false;  // the exit is a restart
};

// Runs once after the windows exist and have been drawn on the screen, before
// their pages are served (a page runs nothing before the hook has returned);
// an error stops the process.
using SetupHook = std::function<Status(const AppHandle&)>;
using WindowEventHandler = std::function<void(const std::shared_ptr<Window>&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

}  // namespace pelko::framework
