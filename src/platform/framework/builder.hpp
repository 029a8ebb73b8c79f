#pragma once
// Assembles an application: plugins (set up in registration order), shared
// state, the setup hook, the window-event listener and the invoke handler;
// `build` turns it and the application context into a runnable Application.

#include <memory>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/framework/application.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/ipc.hpp"
#include "platform/framework/lifecycle.hpp"
#include "platform/framework/plugin.hpp"
#include "platform/framework/state.hpp"

namespace pelko::framework {

// How the built application meets the desktop.
struct RunOptions {
  // No display: GTK is not initialised, no window or web view is created and
  // the event loop is a plain GLib main loop. Plugins, state, the setup hook,
  // commands, events and the exit run as usual.
  bool headless = false;
  // WebKit automation: a WebDriver session (WebKitWebDriver) may drive the
  // windows; the session's browsing context is the "main" window's web view.
  // Off unless asked for: automation lets another local program script the page.
  bool automation = false;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  // Registers shared state; a second value of the same type stops the process.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& options(RunOptions options);

  // Connects to the display (unless headless), resolves the capabilities and runs each plugin's
  // on_build in order. Call on the thread that will run the event loop; the
  // builder is spent afterwards.
  Result<Application> build(AppContext context);

 private:
  std::unique_ptr<StateRegistry> state_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  RunOptions options_;
};

}  // namespace pelko::framework
