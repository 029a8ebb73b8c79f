#pragma once
// A built application and its event loop.

#include <memory>

#include "platform/framework/app.hpp"
#include "platform/framework/lifecycle.hpp"

namespace pelko::framework {

class AppImpl;

class Application {
 public:
  AppHandle handle() const;

  // Runs the GTK main loop on the calling (building) thread. Once the loop is
  // up it creates the configured windows, sets the plugins up in order, runs
  // the setup hook and then delivers Ready. The process ends through
  // App::exit/App::restart (ExitRequested, Exit, plugins' on_exit, then the
  // process ends), or with status 0 when the last window is destroyed.
  [[noreturn]] void run(RunEventHandler handler = {});

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<AppImpl> impl_;
};

}  // namespace pelko::framework
