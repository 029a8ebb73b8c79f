#include <libnotify/notify.h>

#include <mutex>

#include "platform/base/shared_library.hpp"
#include "platform/notify/notifier.hpp"

namespace pelko::notify {
namespace {

// libnotify is loaded by the first toast or question to the service, not when
// the program starts.
struct Libnotify {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_is_initted) is_initted = nullptr;
  decltype(&::notify_get_server_info) get_server_info = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_show) notification_show = nullptr;
  decltype(&::notify_get_server_caps) get_server_caps = nullptr;
};

Result<const Libnotify*> libnotify() {
  return context(function_table<Libnotify>("libnotify.so.4",
                                           [](SharedLibrary& lib, Libnotify& t) {
                                             return std::vector<Status>{
                                                 lib.bind(t.init, "notify_init"),
                                                 lib.bind(t.is_initted, "notify_is_initted"),
                                                 lib.bind(t.get_server_info, "notify_get_server_info"),
                                                 lib.bind(t.notification_new, "notify_notification_new"),
                                                 lib.bind(t.notification_show, "notify_notification_show"),
                                                 lib.bind(t.get_server_caps, "notify_get_server_caps")};
                                           }),
                 "notifications cannot be shown");
}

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

// Whether the server reads the body as markup ("body-markup"): then a title
// such as "Q&A <b>" would be taken for markup, or make the body unreadable.
// Called with the library's mutex held.
bool reads_markup(const Libnotify& lib) {
  GList* caps = lib.get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

std::string body_for(const Libnotify& lib, const std::string& body) {
  if (body.empty() || !reads_markup(lib)) return body;
  char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  return take_text(escaped);
}

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  Status show(const Toast& toast) const override {
    std::lock_guard lock(library_mutex());
    auto lib = init();
    if (!lib) return std::unexpected(std::move(lib.error()));
    const std::string body = body_for(**lib, toast.body);
    NotifyNotification* note =
        (*lib)->notification_new(toast.title.c_str(), body.empty() ? nullptr : body.c_str(),
                                toast.icon.empty() ? nullptr : toast.icon.c_str());
    if (note == nullptr) return fail("libnotify refused the notification", ErrorKind::Unavailable);
    GError* error = nullptr;
    const gboolean shown = (*lib)->notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return fail(take_error(error, "no notification server answers"), ErrorKind::Unavailable);
    return {};
  }

  Result<ServerInfo> server() const override {
    std::lock_guard lock(library_mutex());
    auto lib = init();
    if (!lib) return std::unexpected(std::move(lib.error()));
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
    if (!(*lib)->get_server_info(&name, &vendor, &version, &protocol)) {
      return fail("no notification server answers on the session bus", ErrorKind::Unavailable);
    }
    return ServerInfo{take_text(name), take_text(vendor), take_text(version), take_text(protocol)};
  }

 private:
  // libnotify keeps one sender name per process; registering contacts nothing.
  // Called with the library's mutex held.
  Result<const Libnotify*> init() const {
    auto lib = libnotify();
    if (!lib) return lib;
    if ((*lib)->is_initted()) return lib;
    if (!(*lib)->init(app_name_.c_str())) return fail("libnotify could not be initialised", ErrorKind::Unavailable);
    return lib;
  }

  std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> desktop_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace pelko::notify
