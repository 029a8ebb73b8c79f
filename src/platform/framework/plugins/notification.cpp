/*
 * Sends desktop notifications for the page and reports whether a notification server answers.
 * on_command() checks the arguments on the calling thread, then hands the desktop call to the
 * blocking pool, where the responder is resolved or rejected. Notifier is a thin wrapper that
 * turns the desktop layer's results into the plugin's own types.
 */
#include "platform/framework/plugins/notification.hpp"

#include "platform/base/log.hpp"
#include "platform/notify/notifier.hpp"

namespace pelko::framework::plugins {
namespace {

const log::Logger logger("app_lib::platform::framework::notification");

}  // namespace

Notifier::Notifier(std::string app_name) : desktop_(notify::desktop_notifier(std::move(app_name))) {}

Status Notifier::show(const Notification& n) const {
  if (auto shown = desktop_->show({n.title, n.body, n.icon}); !shown) {
    return failf(ErrorKind::Unavailable, "Failed to show notification: {}", shown.error().message());
  }
  return {};
}

Result<NotificationServer> Notifier::server() const {
  auto info = desktop_->server();
  if (!info) return std::unexpected(info.error());
  return NotificationServer{info->name, info->vendor, info->version, info->protocol_version};
}

// A missing notification server shows up when a notification is sent; it
// never stops the build.
Status NotificationPlugin::on_build(App&) { return {}; }
bool NotificationPlugin::on_command(const AppHandle& app, const std::string& command, const Json& args,
                                    const std::shared_ptr<Responder>& responder) {
  Notifier notifier(app->info().product_name);
  if (command == "notify") {
    // Anything but an object under "options" falls back to the arguments themselves. Fields that
    // are missing or not strings become empty, so only an empty title is refused.
    const Json& o = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : args;
    auto text = [&o](const char* key) {
      return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    Notification n{text("title"), text("body"), text("icon")};
    if (n.title.empty()) {
      responder->reject("missing text argument 'title'");
      return true;
    }
    // The task can outlive this call, so everything is captured by value; the copied Notifier
    // shares ownership of the desktop notifier. Returning true means the command was taken, not
    // that it has been answered.
    app->runtime().spawn_blocking([notifier, n = std::move(n), responder] {
      if (auto ok = notifier.show(n); ok) {
        responder->resolve(nullptr);
      } else {
        logger.warn("{}", ok.error().long_form());
        responder->reject(ok.error().long_form());
      }
    });
    return true;
  }
  // Both commands run the same server query and differ only in the form of the answer; requesting
  // permission prompts nobody.
  if (command == "is_permission_granted" || command == "request_permission") {
    bool as_state = command == "request_permission";
    app->runtime().spawn_blocking([notifier, as_state, responder] {
      bool granted = notifier.is_permission_granted();
      responder->resolve(as_state ? Json(granted ? "granted" : "denied") : Json(granted));
    });
    return true;
  }
  return false;
}

}  // namespace pelko::framework::plugins
