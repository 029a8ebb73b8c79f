#include "platform/framework/plugins/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "platform/base/log.hpp"

namespace pelko::framework::plugins {
namespace {

const log::Logger logger("app_lib::platform::framework::notification");

std::mutex& init_mutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

std::string take_text(char* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

}  // namespace

Notifier::Notifier(std::string app_name) : app_name_(std::move(app_name)) {}

Status Notifier::init() const {
  std::lock_guard lock(init_mutex());
  if (notify_is_initted()) return {};
  if (!notify_init(app_name_.c_str())) return fail("libnotify could not be initialised", ErrorKind::Unavailable);
  return {};
}

Status Notifier::show(const Notification& n) const {
  if (auto ok = init(); !ok) return std::unexpected(Error::wrap(ok.error(), "Failed to show notification"));
  NotifyNotification* note =
      notify_notification_new(n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(),
                              n.icon.empty() ? nullptr : n.icon.c_str());
  if (note == nullptr) return fail("Failed to show notification: libnotify refused it", ErrorKind::Unavailable);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (!shown) {
    return failf(ErrorKind::Unavailable, "Failed to show notification: {}",
                 take_error(error, "no notification server"));
  }
  return {};
}

Result<NotificationServer> Notifier::server() const {
  if (auto ok = init(); !ok) return std::unexpected(ok.error());
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &protocol)) {
    return fail("no notification server answers on the session bus", ErrorKind::Unavailable);
  }
  return NotificationServer{take_text(name), take_text(vendor), take_text(version), take_text(protocol)};
}

Status NotificationPlugin::on_build(App& app) {
  // A missing notification server shows up when a notification is sent; it
  // never stops the build.
  if (auto ok = Notifier(app.info().product_name).init(); !ok) {
    logger.warn("Notifications: {}", ok.error().long_form());
  }
  return {};
}

bool NotificationPlugin::on_command(const AppHandle& app, const std::string& command, const Json& args,
                                    const std::shared_ptr<Responder>& responder) {
  Notifier notifier(app->info().product_name);
  if (command == "notify") {
    const Json& o = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : args;
    auto text = [&o](const char* key) {
      return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    Notification n{text("title"), text("body"), text("icon")};
    if (n.title.empty()) {
      responder->reject("missing text argument 'title'");
      return true;
    }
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
