#pragma once
// Routes one call of the page: "plugin:<group>|<command>" names are checked
// against the capability tables and answered by the framework's own groups or
// the plugin of that name; every other name goes to the application's invoke
// handler. Unknown names are answered with "Command <name> not found".
// Arguments that arrive as text are read with the strict reader first: text
// that is not one JSON value, or an object that gives a key twice, is refused
// ("invalid args for command `x`: duplicate field `k`") before any of it runs.
// The text is bounded before it is read: more than kMaxArgumentBytes, or an
// object of more than kMaxArgumentKeys keys anywhere in it, is refused alike.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/framework/capabilities.hpp"
#include "platform/framework/ipc.hpp"
#include "platform/framework/plugin.hpp"

namespace pelko::framework {

// The largest argument text of one call (a transcript of hours, a clip of
// samples fit many times over).
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{64} << 20;
// The most keys one object of a call's arguments may have.
inline constexpr std::size_t kMaxArgumentKeys = 1000;

// Answers a command of a framework-owned group ("event", "app", "window");
// false when it has no such command.
using CoreCommands = std::function<bool(std::string_view group, std::string_view command, Invocation&)>;

class Dispatcher {
 public:
  Dispatcher(Acl acl, std::vector<std::shared_ptr<Plugin>> plugins, InvokeHandler handler, CoreCommands core)
      : acl_(std::move(acl)), plugins_(std::move(plugins)), handler_(std::move(handler)), core_(std::move(core)) {}

  // `own_origin`: the calling page was loaded from our origin; calls from any
  // other page are refused. Every call is answered (now or later) through the
  // invocation's responder; an exception of a handler rejects the call.
  void dispatch(Invocation& call, bool own_origin) const;

  const Acl& acl() const { return acl_; }

 private:
  Acl acl_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  InvokeHandler handler_;
  CoreCommands core_;
};

}  // namespace pelko::framework
