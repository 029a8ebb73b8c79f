/*
 * Lets the page end or restart the application, checking the exit code before anything is
 * answered.
 */
#include "platform/framework/plugins/process_plugin.hpp"

#include "platform/base/log.hpp"

namespace pelko::framework::plugins {
namespace {
const log::Logger logger("app_lib::platform::framework::process");
}

bool ProcessPlugin::on_command(const AppHandle& app, const std::string& command, const Json& args,
                               const std::shared_ptr<Responder>& responder) {
  if (command == "exit") {
    int code = 0;
    if (args.is_object() && args.contains("code")) {
      // A missing code keeps 0, while a value such as "1" or 1.0 is refused and the application
      // keeps running.
      if (!args["code"].is_number_integer()) {
        responder->reject("argument 'code' must be an integer");
        return true;
      }
      code = args["code"].get<int>();
    }
    logger.log(log::Level::Info, "Exit requested by the page", {{"code", code}});
    // Answered before exit() is called, so the reply does not wait on a shutdown already under
    // way.
    responder->resolve(nullptr);
    app->exit(code);
    return true;
  }
  if (command == "restart") {
    logger.info("Restart requested by the page");
    responder->resolve(nullptr);
    app->restart();
    return true;
  }
  return false;
}

}  // namespace pelko::framework::plugins
