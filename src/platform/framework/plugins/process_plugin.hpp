#pragma once
// Plugin "process": the page ends or restarts the application through the
// framework (App::exit / App::restart), so the exit event and its clean-up run.
//
// Commands ("plugin:process|<command>"):
//   exit     {code?}  -> null, then the application exits with `code` (default 0)
//   restart  {}       -> null, then the application restarts

#include "platform/framework/plugin.hpp"

namespace pelko::framework::plugins {

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool on_command(const AppHandle& app, const std::string& command, const Json& args,
                  const std::shared_ptr<Responder>& responder) override;
};

}  // namespace pelko::framework::plugins
