#pragma once
// Calls one plugin command as the page would and waits for its answer.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/framework/plugin.hpp"

namespace pelko::framework::plugins::testkit {

struct Answer {
  bool handled = false;  // the plugin knew the command
  bool ok = false;
  nlohmann::json value;  // the result, or the rejection text
};

inline Answer call(Plugin& plugin, const AppHandle& app, const std::string& command,
                   const nlohmann::json& args = nlohmann::json::object(),
                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bool handled;
  {
    auto responder = std::make_shared<Responder>(
        [promise](bool ok, const nlohmann::json& value) { promise->set_value({true, ok, value}); });
    handled = plugin.on_command(app, command, args, responder);
  }
  if (!handled) return {};
  if (future.wait_for(timeout) != std::future_status::ready) return {true, false, "no answer in time"};
  return future.get();
}

}  // namespace pelko::framework::plugins::testkit
