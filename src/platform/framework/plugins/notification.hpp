#pragma once
// System notifications through the desktop's notification service
// (platform/notify). Failures are errors, never crashes: with no session
// bus or no notification server, show() fails with ErrorKind::Unavailable.
// "Permission" on this desktop means that a notification server answers.
//
// Plugin "notification" commands ("plugin:notification|<command>"):
//   notify                 {options: {title, body?, icon?}} (or the same
//                          fields at the top level)      -> null
//   is_permission_granted  {}                            -> boolean
//   request_permission     {}                            -> "granted" | "denied"
// They run on the runtime's blocking pool.

#include <memory>
#include <string>

#include "platform/framework/plugin.hpp"

namespace pelko::notify {
class Notifier;
}

namespace pelko::framework::plugins {

struct Notification {
  std::string title;
  std::string body;
  std::string icon;  // an icon name or file path; empty for none
};

struct NotificationServer {
  std::string name;
  std::string vendor;
  std::string version;
  std::string protocol_version;  // of the desktop notification protocol
};

class Notifier {
 public:
  // `app_name` is what the server shows as the sender (the product name).
  explicit Notifier(std::string app_name);

  Status show(const Notification& notification) const;
  // The notification server's identity, or Unavailable when none answers.
  Result<NotificationServer> server() const;
  bool is_permission_granted() const { return server().has_value(); }

 private:
  std::shared_ptr<const notify::Notifier> desktop_;
};

class NotificationPlugin : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  Status on_build(App& app) override;
  bool on_command(const AppHandle& app, const std::string& command, const Json& args,
                  const std::shared_ptr<Responder>& responder) override;
};

}  // namespace pelko::framework::plugins
