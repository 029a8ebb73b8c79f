#include <libnotify/notify.h>

#include <mutex>

#include "platform/notify/notifier.hpp"

namespace pelko::notify {
namespace {

// libnotify keeps its connection to the service in process-wide state that
// it creates lazily without a lock, so every call into it goes through one
// mutex: the start-up's permission check and a recording's toast may come from
// two runtime threads at once.
std::mutex& library_mutex() {
  static auto* mu = new std::mutex();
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

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  Status show(const Toast& toast) const override {
    std::lock_guard lock(library_mutex());
    if (auto ok = init(); !ok) return ok;
    NotifyNotification* note =
        notify_notification_new(toast.title.c_str(), toast.body.empty() ? nullptr : toast.body.c_str(),
                                toast.icon.empty() ? nullptr : toast.icon.c_str());
    if (note == nullptr) return fail("libnotify refused the notification", ErrorKind::Unavailable);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return fail(take_error(error, "no notification server answers"), ErrorKind::Unavailable);
    return {};
  }

  Result<ServerInfo> server() const override {
    std::lock_guard lock(library_mutex());
    if (auto ok = init(); !ok) return std::unexpected(ok.error());
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &protocol)) {
      return fail("no notification server answers on the session bus", ErrorKind::Unavailable);
    }
    return ServerInfo{take_text(name), take_text(vendor), take_text(version), take_text(protocol)};
  }

 private:
  // libnotify keeps one sender name per process; registering contacts nothing.
  // Called with the library's mutex held.
  Status init() const {
    if (notify_is_initted()) return {};
    if (!notify_init(app_name_.c_str())) return fail("libnotify could not be initialised", ErrorKind::Unavailable);
    return {};
  }

  std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> desktop_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace pelko::notify
