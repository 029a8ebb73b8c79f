#pragma once
// A built application and its event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/framework/app.hpp"
#include "platform/framework/ipc.hpp"
#include "platform/framework/lifecycle.hpp"
#include "platform/framework/wire.hpp"

namespace pelko::framework {

class AppImpl;

class Application {
 public:
  AppHandle handle() const;

  // Runs the GTK main loop (a GLib main loop when headless) on the calling
  // (building) thread. Once the loop is up it creates the configured windows
  // (none when headless), sets the plugins up in order, runs the setup hook
  // and then delivers Ready. The process ends through App::exit/App::restart
  // (ExitRequested, Exit, plugins' on_exit, then the process ends), or with
  // status 0 when the last window is destroyed.
  [[noreturn]] void run(RunEventHandler handler = {});

  // Dispatches a call as a page of our origin in the call's window would send
  // it (framework groups, plugins, then the invoke handler), on the main
  // thread; the call's responder answers it. Any thread, once Ready was
  // delivered; never wait for the answer on the main thread.
  void invoke(Invocation call) const;
  // Hears every event, emitted by the back end or raised by a page, on the
  // emitting thread. Returns an id for App::unlisten.
  std::uint64_t listen_all(std::function<void(const std::string& event, const Json& payload)> handler) const;

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<AppImpl> impl_;
};

}  // namespace pelko::framework
