/*
 * Shows the tray icon through the AppIndicator library, which is opened at run time.
 * create_tray_icon() checks for a display, gets the function table, builds the object and then
 * runs init(), which sets up the indicator and its first menu. Later menus are queued to the main
 * loop by set_menu() and built from scratch by apply(). Queued swaps and click handlers hold only
 * weak references, so neither keeps a dropped tray alive.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/base/shared_library.hpp"
#include "platform/tray/tray_icon.hpp"

namespace pelko::tray {
namespace {

// The AppIndicator library (with its D-Bus menu libraries) is loaded when the
// tray icon is made, after the window is up, not when the program starts.
struct Indicator {
  // decltype takes just the signature from the header, so the program does not have to be linked
  // against the library.
  decltype(&::app_indicator_new) create = nullptr;
  decltype(&::app_indicator_set_icon_theme_path) set_icon_theme_path = nullptr;
  decltype(&::app_indicator_set_icon_full) set_icon_full = nullptr;
  decltype(&::app_indicator_set_title) set_title = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
};

Result<const Indicator*> indicator_library() {
  return function_table<Indicator>("libayatana-appindicator3.so.1", [](SharedLibrary& lib, Indicator& t) {
    return std::vector<Status>{lib.bind(t.create, "app_indicator_new"),
                               lib.bind(t.set_icon_theme_path, "app_indicator_set_icon_theme_path"),
                               lib.bind(t.set_icon_full, "app_indicator_set_icon_full"),
                               lib.bind(t.set_title, "app_indicator_set_title"),
                               lib.bind(t.set_status, "app_indicator_set_status"),
                               lib.bind(t.set_menu, "app_indicator_set_menu")};
  });
}

class AppIndicatorTray final : public TrayIcon, public std::enable_shared_from_this<AppIndicatorTray> {
 public:
  AppIndicatorTray(TrayOptions options, const Indicator& lib) : options_(std::move(options)), lib_(lib) {}
  ~AppIndicatorTray() override {
    // Null when init() was never run or could not create the indicator.
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  // Separate from the constructor because apply() calls weak_from_this(), which is empty until a
  // shared_ptr owns the object; clicks in the first menu would then reach nobody.
  Status init(const Menu& menu) {
    std::filesystem::path icon(options_.icon_path);
    indicator_ = lib_.create(options_.id.c_str(), icon.stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("could not create the tray icon", ErrorKind::Unavailable);
    // The indicator takes an icon name and a folder to search, not a file path:
    // "/opt/app/tray.png" is split into "tray" and "/opt/app".
    if (!icon.empty()) lib_.set_icon_theme_path(indicator_, icon.parent_path().c_str());
    lib_.set_icon_full(indicator_, icon.stem().c_str(), options_.tooltip.c_str());
    lib_.set_title(indicator_, options_.tooltip.c_str());
    // A new indicator starts out passive, which hides it, so it is activated once the icon and
    // title are set.
    lib_.set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    apply(menu);
    return {};
  }

  const std::string& id() const override { return options_.id; }

  Status set_menu(const Menu& menu) override {
    struct Job {
      std::weak_ptr<AppIndicatorTray> self;
      Menu menu;
    };
    // Holds its own copy of the menu, since the caller's may be gone when the main loop gets to
    // it. The destroy callback frees the job, even if the source is removed without having run.
    auto* job = new Job{weak_from_this(), menu};
    // Always queued, also on the main thread (where an invoke would run at once
    // and overtake swaps queued earlier from other threads).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          if (auto self = j->self.lock()) self->apply(j->menu);
          return G_SOURCE_REMOVE;
        },
        job, +[](gpointer data) { delete static_cast<Job*>(data); });
    // Success means the swap is queued, not that the menu is already showing.
    return {};
  }

  bool host_available() const override {
    // A StatusNotifier host registers with the watcher on the session bus.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      if (error != nullptr) g_error_free(error);
      return false;
    }
    // Blocks the calling thread for up to 2000 ms. The no-auto-start flag keeps the question from
    // launching a watcher; with none running the call fails and the answer is false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    bool registered = false;
    if (reply != nullptr) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      // The reply wraps the property in a variant that could hold another type, and
      // g_variant_get_boolean may only be used on a boolean.
      if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) {
        registered = g_variant_get_boolean(inner);
      }
      if (inner != nullptr) g_variant_unref(inner);
      g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(bus);
    return registered;
  }

 private:
  struct Click {
    std::weak_ptr<AppIndicatorTray> self;
    std::string id;
  };

  // Must run on the main thread, as it creates GTK widgets: init() calls it directly, set_menu()
  // through the main loop.
  void apply(const Menu& menu) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const auto& item : menu) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      // Notes and other items without an id get no handler, and a separator gets none even if it
      // carries an id.
      if (item.id && !item.separator) {
        // Owned by the signal connection, which deletes it when the menu item goes away. A strong
        // reference here would form a cycle from the tray through its indicator and menu back to
        // the tray.
        auto* click = new Click{weak_from_this(), *item.id};
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* c = static_cast<Click*>(data);
              if (auto self = c->self.lock()) {
                if (self->options_.on_click) self->options_.on_click(c->id);
              }
            }),
            click, +[](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
    }
    // GTK widgets start hidden, so the items have to be shown before the menu is handed over.
    gtk_widget_show_all(gtk_menu);
    lib_.set_menu(indicator_, GTK_MENU(gtk_menu));
  }

  TrayOptions options_;
  // A reference to the table from indicator_library(), which has to outlive the tray.
  const Indicator& lib_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayOptions options, const Menu& menu) {
  // Without a default display, as in a session with no desktop, no GTK widgets can be made, so
  // this is checked before the library is loaded.
  if (gdk_display_get_default() == nullptr) return fail("no display for the tray icon", ErrorKind::Unavailable);
  auto lib = indicator_library();
  if (!lib) return std::unexpected(Error::wrap(std::move(lib.error()), "the tray icon cannot be shown"));
  auto tray = std::make_shared<AppIndicatorTray>(std::move(options), **lib);
  if (auto s = tray->init(menu); !s) return std::unexpected(s.error());
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace pelko::tray
