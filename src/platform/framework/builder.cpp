/*
 * Gathers the parts of an application through chained setters, then `build` checks the
 * surroundings and moves the parts into one shared AppImpl. The order inside `build` matters: GLib
 * types and program names come before GTK, and whatever is derived from the context is taken
 * before the context is moved away. Plugins run last, because they are handed the finished
 * AppImpl.
 */
#include "platform/framework/builder.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/framework/app_impl.hpp"
#include "platform/framework/main_thread.hpp"

namespace pelko::framework {

Builder::Builder() : state_(std::make_unique<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Holds a single hook: a second call replaces the first, unlike `plugin`, which appends.
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::options(RunOptions options) {
  options_ = options;
  return *this;
}

Result<Application> Builder::build(AppContext context) {
  // `state_` doubles as the mark of a spent builder: it is null once moved into an AppImpl, or
  // once the builder itself was moved from.
  if (!state_) return fail("the builder was already used");
  main_thread::mark_current();
  // Debian 12's GLib can deadlock when two threads create the process's first
  // D-Bus objects at once (the keyring and the notification service, both
  // reached by start-up tasks): the types are registered here, on this thread,
  // before any task runs.
  g_type_ensure(G_TYPE_DBUS_CONNECTION);
  // Taking a class reference also initialises the class, which registering the type alone does not
  // do; the reference is not needed afterwards.
  g_type_class_unref(g_type_class_ref(G_TYPE_DBUS_PROXY));
  g_set_prgname(context.bundle.short_name.c_str());
  g_set_application_name(context.info.product_name.c_str());
  if (!options_.headless && !gtk_init_check(nullptr, nullptr)) {
    return fail("no display: Pelko's window needs a desktop session, and the display it names (DISPLAY or "
                "WAYLAND_DISPLAY) cannot be opened or is not set",
                ErrorKind::Unavailable);
  }

  // The Acl copies the window lists and scopes it keeps, so it stays valid when `context` is moved
  // below.
  auto acl = Acl::resolve(context.capabilities, context.permissions);
  if (!acl) return fail(Error::wrap(std::move(acl.error()), "invalid capabilities"));
  // A window without the bridge would show a page that can call nothing.
  std::optional<PageBridge> page_bridge;
  if (!options_.headless && !context.windows.empty()) {
    auto bridge = PageBridge::from_assets(context.assets);
    if (!bridge) return fail(Error::wrap(std::move(bridge.error()), "the interface cannot be shown"));
    page_bridge = std::move(*bridge);
  }

  // From here on the context is read through `impl`, since the local one has been moved from.
  auto impl = std::make_shared<AppImpl>(AppImpl::Parts{
      .context = std::move(context),
      .state = std::move(state_),
      .plugins = std::move(plugins_),
      .setup = std::move(setup_),
      .window_handler = std::move(window_handler_),
      .invoke_handler = std::move(invoke_handler_),
      .acl = std::move(*acl),
      .options = options_,
      .page_bridge = std::move(page_bridge),
  });
  // Each plugin is configured and built before the next is touched, so with A and B the order is A
  // configure, A build, B configure, B build; the first failure ends the build.
  for (const auto& plugin : impl->plugins()) {
    if (auto s = plugin->on_configure(impl->context().plugin_config(plugin->name())); !s) {
      return fail(Error::wrap(std::move(s.error()), fmt::format("plugin {} refused its configuration", plugin->name())));
    }
    if (auto s = plugin->on_build(*impl); !s) {
      return fail(Error::wrap(std::move(s.error()), fmt::format("plugin {} failed while the application was built",
                                                                 plugin->name())));
    }
  }
  return Application(std::move(impl));
}

}  // namespace pelko::framework
