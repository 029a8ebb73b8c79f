/*
 * Takes a call from the origin check, through strict parsing of its argument text, to whoever
 * answers it: the handler for a plain name or, once the ACL allows it, the core callback and then
 * the plugin named by the group. Refusals and exceptions alike end in a reject on the call's
 * responder, where the first answer wins.
 */
#include "platform/framework/dispatch.hpp"

#include <exception>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::framework {
namespace {
const log::Logger kLog("app_lib::platform::framework::ipc");
}

void Dispatcher::dispatch(Invocation& call, bool own_origin) const {
  // Copied before a handler gets the mutable call, so the catch block and the last reject can
  // still use both if the handler moved them out.
  const std::shared_ptr<Responder> responder = call.responder;
  const std::string name = call.command;
  try {
    if (!own_origin) {
      kLog.warn("refused command from a page of another origin");
      responder->reject(fmt::format("Command {} not allowed: the page is not of the application's origin", name));
      return;
    }
    if (call.args_text) {
      // Bounded before they are read: a page could otherwise hold a task for
      // minutes with one call of a few megabytes.
      if (call.args_text->size() > kMaxArgumentBytes) {
        responder->reject(fmt::format("invalid args for command `{}`: the arguments are larger than {} MiB", name,
                                      kMaxArgumentBytes >> 20));
        return;
      }
      auto args = strict_json::parse(*call.args_text, strict_json::ParseOptions{.max_keys = kMaxArgumentKeys});
      if (!args) {
        responder->reject(fmt::format("invalid args for command `{}`: {}", name, args.error().message()));
        return;
      }
      // A text of `null` counts as no arguments, so handlers and the ACL see an empty object
      // instead.
      call.args = args->is_null() ? Json::object() : std::move(*args);
      call.args_text.reset();
    }
    if (!name.starts_with("plugin:")) {
      if (!handler_ || !handler_(call)) responder->reject(fmt::format("Command {} not found", name));
      return;
    }
    if (!acl_.allows(name, call.window_label, own_origin, &call.args)) {
      responder->reject(fmt::format("Command {} not allowed by ACL", name));
      return;
    }
    // Skips the 7 characters of "plugin:", so "plugin:event|listen" gives "event" and "listen".
    // Without a bar the whole rest is the group and the command is empty.
    const std::string_view rest = std::string_view(name).substr(7);
    const std::size_t bar = rest.find('|');
    const std::string_view group = rest.substr(0, bar);
    const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (core_ && core_(group, command, call)) return;
    for (const auto& plugin : plugins_) {
      if (plugin->name() == group) {
        if (plugin->on_command(call.app, std::string(command), call.args, responder)) return;
        break;
      }
    }
    responder->reject(fmt::format("Command {} not found", name));
  } catch (const std::exception& e) {
    kLog.log(log::Level::Error, "command handler threw", {{"command", name}, {"error", e.what()}});
    responder->reject(fmt::format("Command {} failed: {}", name, e.what()));
  }
}

}  // namespace pelko::framework
