#pragma once
// A framework plugin: set up in registration order once the application is
// built, answers the page's "plugin:<name>|<command>" calls, and hears the
// exit. The single-instance plugin may end a second process while the
// application is being built.

#include <string>

#include "platform/base/result.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/ipc.hpp"
#include "platform/framework/wire.hpp"

namespace pelko::framework {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // "single-instance", "notification", "store", "dialog", "updater", "process".
  virtual std::string name() const = 0;
  // Receives the plugin's configuration from the application context
  // (AppContext::plugin_config; an empty object for a plugin without one),
  // before on_build. An error stops the build.
  virtual Status on_configure(const nlohmann::json& /*config*/) { return {}; }
  // Runs while the application is built, before any window exists. An error
  // stops the build.
  virtual Status on_build(App&) { return {}; }
  // Runs on the main thread after the windows exist, before the setup hook.
  virtual Status on_setup(const AppHandle&) { return {}; }
  // Answers `plugin:<name>|<command>`; false when the plugin has no such
  // command (the framework then answers "Command {} not found").
  virtual bool on_command(const AppHandle&, const std::string& /*command*/, const Json& /*args*/,
                          const std::shared_ptr<Responder>& /*responder*/) {
    return false;
  }
  // Runs on the main thread after the exit event's handlers.
  virtual void on_exit(const AppHandle&) {}
};

}  // namespace pelko::framework
