#include "platform/framework/application.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/framework/app_impl.hpp"
#include "platform/framework/downloads.hpp"
#include "platform/framework/main_thread.hpp"
#include "platform/framework/page_server.hpp"
#include "platform/framework/scheme_gtk.hpp"
#include "platform/net/socket_owner.hpp"

namespace pelko::framework {
namespace {

const log::Logger kLog("app_lib::platform::framework");

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace

AppHandle Application::handle() const { return impl_; }

void Application::run(RunEventHandler handler) { impl_->run(std::move(handler)); }

void Application::invoke(Invocation call) const { impl_->invoke(std::move(call)); }

std::uint64_t Application::listen_all(
    std::function<void(const std::string& event, const Json& payload)> handler) const {
  return impl_->listen_all(std::move(handler));
}

AppImpl::AppImpl(Parts parts)
    : context_(std::make_shared<const AppContext>(std::move(parts.context))),
      state_(std::move(parts.state)),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      window_handler_(std::move(parts.window_handler)),
      options_(parts.options),
      page_bridge_(std::move(parts.page_bridge)),
      dispatcher_(std::move(parts.acl), plugins_, std::move(parts.invoke_handler),
                  [this](std::string_view group, std::string_view command, Invocation& call) {
                    return core_command(group, command, call);
                  }) {
  std::error_code ec;
  launched_from_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A program replaced while it runs reads as "<path> (deleted)".
  if (ec || launched_from_.string().ends_with(" (deleted)")) launched_from_.clear();
}

runtime::Runtime& AppImpl::runtime() {
  std::lock_guard lock(runtime_mu_);
  if (!runtime_) runtime_ = runtime::Runtime::create();
  return *runtime_;
}

std::shared_ptr<GtkWebWindow> AppImpl::gtk_window(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> AppImpl::window(const std::string& label) { return gtk_window(label); }

void AppImpl::emit_to_pages(const std::string& event, const Json& payload) {
  const std::string script = page_event_script(event, payload);
  std::vector<std::shared_ptr<GtkWebWindow>> targets;
  {
    std::lock_guard lock(windows_mu_);
    for (const auto& [label, w] : windows_) targets.push_back(w);
  }
  for (const auto& w : targets) (void)w->eval(script);
}

void AppImpl::emit(const std::string& event, const Json& payload) {
  emit_to_pages(event, payload);
  events_.deliver(event, payload);
}

std::uint64_t AppImpl::listen(const std::string& event, std::function<void(const Json&)> handler) {
  return events_.listen(event, std::move(handler));
}

void AppImpl::unlisten(std::uint64_t id) { events_.unlisten(id); }

void AppImpl::run_on_main(std::function<void()> f) { main_thread::post(std::move(f)); }

void AppImpl::exit(int code) {
  main_thread::post([self = self(), code] { self->finish(code, false); });
}

void AppImpl::restart() {
  main_thread::post([self = self()] { self->finish(0, true); });
}

std::filesystem::path AppImpl::data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / context_->info.identifier;
}

std::filesystem::path AppImpl::config_dir() const {
  return std::filesystem::path(g_get_user_config_dir()) / context_->info.identifier;
}

std::filesystem::path AppImpl::resource_dir() const {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

void AppImpl::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  main_thread::post([self = self()] { self->start(); });
  if (options_.headless) {
    // Never quit: the process ends in finish().
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
  } else {
    gtk_main();
  }
  // The loop was quit from outside the framework.
  finish(0, false);
  std::_Exit(0);
}

void AppImpl::deliver(const RunEvent& event) {
  if (run_handler_) run_handler_(shared_from_this(), event);
}

namespace {

// A WebDriver session reaches the window through WebKit's inspector server,
// at the address WEBKIT_INSPECTOR_SERVER names: whoever can connect there
// drives the window and reads what it shows. It must be a loopback address,
// and whatever listens there must be the user's own (or root's): WebKit's
// own server once it runs, or nothing yet.
Status check_inspector_server(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view digits = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return fail("WEBKIT_INSPECTOR_SERVER is not an address and port", ErrorKind::InvalidData);
  }
  if (!net::is_loopback_ip(host)) {
    return fail("WEBKIT_INSPECTOR_SERVER must name a numeric loopback address", ErrorKind::InvalidData);
  }
  auto listeners = net::tcp_listeners(host, static_cast<std::uint16_t>(port));
  if (!listeners) return fail(std::move(listeners.error()));
  const auto self = static_cast<std::uint32_t>(::geteuid());
  for (const auto& l : *listeners) {
    if (l.uid != self && l.uid != 0) {
      return failf(ErrorKind::Unavailable, "the inspector server address {} is held by another user (uid {})", address,
                   l.uid);
    }
  }
  return {};
}

}  // namespace

void AppImpl::start_windows() {
  // Set only when it changes: setting it loads GTK's theme a second time
  // (50 ms and more on a busy machine) before the window can be shown.
  const gboolean dark_windows =
      !context_->windows.empty() && context_->windows.front().theme == Theme::Dark ? TRUE : FALSE;
  gboolean prefers_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
  if (prefers_dark != dark_windows)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark_windows, nullptr);
  // Every window carries the application's icon (the task switcher and the
  // minimised window show it).
  const auto icon = resource_dir() / "icons" / "pelko.png";
  GError* icon_error = nullptr;
  if (!gtk_window_set_default_icon_from_file(icon.c_str(), &icon_error)) {
    kLog.warn("The windows have no icon: {}: {}", icon.string(), icon_error ? icon_error->message : "unknown error");
    if (icon_error != nullptr) g_error_free(icon_error);
  }
  // The windows are on the screen first; their web views follow once the web
  // context (its storage, sandbox, schemes and media server) is made.
  std::vector<std::pair<const WindowConfig&, std::shared_ptr<GtkWebWindow>>> opened;
  for (const auto& config : context_->windows) {
    GtkWebWindow::Hooks hooks{
        [this](GtkWebWindow& w, WindowEvent& e) { on_window_event(w, e); },
        [this](GtkWebWindow& w, const Json& message, const std::string& uri, std::shared_ptr<Responder> r) {
          on_call(w, message, uri, std::move(r));
        }};
    auto window = GtkWebWindow::open(config, std::move(hooks));
    opened.emplace_back(config, window);
    std::lock_guard lock(windows_mu_);
    windows_[config.label] = std::move(window);
  }
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / context_->info.identifier / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir() / "webview").c_str(), "base-cache-directory", cache.c_str(), nullptr);
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  auto check_inspector = [&] {
    if (!options_.automation || inspector == nullptr || *inspector == '\0') return;
    if (auto ours = check_inspector_server(inspector); !ours) {
      fatal("Automation refused: " + ours.error().long_form());
    }
  };
  // Before WebKit binds the address (another user may hold it already) and
  // after (what listens is then WebKit's own).
  check_inspector();
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  check_inspector();
  g_object_unref(data);
  // The web content processes parse and decode what pages and recordings
  // hold: they run inside bubblewrap, seeing only what pages need besides
  // the web view's own files, the recordings folders, read-only. This has to
  // be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  if (context_->asset_scope.enabled) {
    for (const auto& root : served_roots(context_->asset_scope, user_scope_roots())) {
      std::error_code ec;
      if (std::filesystem::is_directory(root, ec)) {
        webkit_web_context_add_path_to_sandbox(web_context_, root.c_str(), TRUE);
      }
    }
  }
  // The player reads recordings from the loopback media server; its origin
  // is allowed for media only, and only in this run's pages.
  ContentSecurityPolicy page_policy = context_->csp;
  std::string media_base;
  if (context_->asset_scope.enabled) {
    if (auto server = MediaServer::start(context_->asset_scope, user_scope_roots())) {
      media_server_ = std::move(*server);
      page_policy = page_policy.with_media_source(media_server_->origin());
      media_base = media_server_->base_url();
    } else {
      kLog.error("Recordings cannot be played in this run: {}", server.error().long_form());
    }
  }
  page_gate_ = std::make_shared<PageGate>();
  register_schemes(web_context_, context_, std::move(page_policy), page_gate_);
  // Exports the pages make are saved in the user's Download folder.
  save_downloads_in_download_folder(web_context_);
  if (options_.automation) allow_automation();

  for (const auto& [config, window] : opened) {
    window->attach(web_context_, config, *page_bridge_, options_.automation, media_base);
  }
}

void AppImpl::allow_automation() {
  kLog.warn("WebKit automation is ON for this run: a WebDriver session may drive the main window and read what it "
            "shows");
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  // The context lives as long as the process, and so does this AppImpl.
  g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
}

void AppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<AppImpl*>(data);
  kLog.info("WebDriver automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context_->bundle.short_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->context_->info.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), self);
}

// The session's browsing context is the main window: the application has no
// other page a WebDriver client could ask for.
WebKitWebView* AppImpl::on_automation_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<AppImpl*>(data);
  auto window = self->gtk_window("main");
  if (!window || window->closed()) {
    kLog.warn("WebDriver asked for a browsing context, but the main window is gone");
    return nullptr;
  }
  (void)window->show();
  return window->web_view();
}

void AppImpl::wait_for_first_frames() {
  const auto deadline = std::chrono::steady_clock::now() + kFirstFrameWait;
  main_thread::turn_until(
      [&] {
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::lock_guard lock(windows_mu_);
        for (const auto& [label, w] : windows_) {
          if (w->is_visible() && !w->closed() && !w->drawn()) return false;
        }
        return true;
      },
      std::chrono::milliseconds(50));
}

void AppImpl::start() {
  if (!options_.headless) {
    start_windows();
    // The windows are on the screen before the plugins and the setup hook
    // start their work, which may hold the main loop for a while (the setup
    // hook of an application opens its database there). Their pages are
    // asked for meanwhile, and held back by the gate.
    wait_for_first_frames();
  }

  const AppHandle handle = shared_from_this();
  try {
    for (const auto& plugin : plugins_) {
      if (auto s = plugin->on_setup(handle); !s) {
        fatal(fmt::format("plugin {} failed to set up: {}", plugin->name(), s.error().long_form()));
      }
    }
    if (setup_) {
      if (auto s = setup_(handle); !s) fatal(fmt::format("error while running the setup hook: {}", s.error().long_form()));
    }
  } catch (const std::exception& e) {
    fatal(fmt::format("error while running the setup hook: {}", e.what()));
  }
  // Only now are the pages served: nothing of a page runs, and no command of
  // it arrives, before the application is set up.
  if (page_gate_) page_gate_->open();
  deliver(RunEvent{RunEvent::Kind::Ready});
}

void AppImpl::finish(int code, bool restart) {
  if (finishing_) return;
  finishing_ = true;
  const AppHandle handle = shared_from_this();
  try {
    deliver(RunEvent{RunEvent::Kind::ExitRequested, code, restart});
    deliver(RunEvent{RunEvent::Kind::Exit, code, restart});
  } catch (const std::exception& e) {
    kLog.error("the run-event handler threw: {}", e.what());
  }
  if (media_server_) media_server_->stop();
  for (const auto& plugin : plugins_) {
    try {
      plugin->on_exit(handle);
    } catch (const std::exception& e) {
      kLog.error("plugin {} threw at exit: {}", plugin->name(), e.what());
    }
  }
  std::fflush(nullptr);
  if (restart) {
    const std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Descriptors beyond the standard three must not leak into the new process.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The path it was started from, which an update may have filled with a
    // new version; else the running image.
    std::error_code ec;
    if (!launched_from_.empty() && std::filesystem::is_regular_file(launched_from_, ec)) {
      ::execv(launched_from_.c_str(), argv.data());
    }
    ::execv("/proc/self/exe", argv.data());
    kLog.error("restart failed: {}", std::strerror(errno));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::_Exit(code);
}

void AppImpl::fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

void AppImpl::on_window_event(GtkWebWindow& window, WindowEvent& event) {
  const std::shared_ptr<Window> handle = window.shared_from_this();
  if (window_handler_) {
    try {
      window_handler_(handle, event);
    } catch (const std::exception& e) {
      kLog.error("the window-event listener threw: {}", e.what());
    }
  }
  if (event.kind == WindowEvent::Kind::Destroyed) {
    bool none_left = false;
    {
      std::lock_guard lock(windows_mu_);
      windows_.erase(window.label());
      none_left = windows_.empty();
    }
    if (none_left) exit(0);
  }
}

void AppImpl::invoke(Invocation call) {
  call.app = shared_from_this();
  // Page calls arrive on the main thread; synchronous commands and plugins rely on it.
  main_thread::post([self = self(), call = std::move(call)]() mutable { self->dispatcher_.dispatch(call, true); });
}

std::uint64_t AppImpl::listen_all(std::function<void(const std::string&, const Json&)> handler) {
  return events_.listen_all(std::move(handler));
}

void AppImpl::on_call(GtkWebWindow& window, const Json& message, const std::string& page_uri,
                      std::shared_ptr<Responder> responder) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder->reject("invalid IPC message");
    return;
  }
  // The bridge sends the arguments as JSON text of their own, so that the
  // dispatch reads them with the strict reader (which names a key given twice).
  const auto args = message.find("args");
  if (args != message.end() && !args->is_null() && !args->is_string()) {
    responder->reject("invalid IPC message");
    return;
  }
  Invocation call;
  call.command = message["cmd"].get<std::string>();
  if (args != message.end() && args->is_string()) call.args_text = args->get<std::string>();
  call.window_label = window.label();
  call.responder = std::move(responder);
  call.app = shared_from_this();
  dispatcher_.dispatch(call, is_app_uri(page_uri));
}

bool AppImpl::core_command(std::string_view group, std::string_view command, Invocation& call) {
  const auto& args = call.args;
  auto text_arg = [&](const char* key) -> std::string {
    if (args.is_object()) {
      if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
  };
  auto payload_arg = [&]() -> Json {
    if (args.is_object()) {
      if (auto it = args.find("payload"); it != args.end()) return *it;
    }
    return nullptr;
  };
  auto& r = *call.responder;
  if (group == "event") {
    if (command == "emit" || command == "emit_to") {
      const std::string event = text_arg("event");
      if (event.empty()) {
        r.reject("an event name is required");
        return true;
      }
      // What a page emits goes to the pages only: a native listener acts on
      // events of the native side (a transcript update is written into the
      // running recording's files), and a page must not speak for it.
      if (command == "emit") {
        emit_to_pages(event, payload_arg());
        events_.deliver(event, payload_arg(), true);
      } else {
        // The target is a window label, or an object naming one.
        std::string target = text_arg("target");
        if (target.empty() && args.is_object() && args.contains("target") && args["target"].is_object()) {
          target = args["target"].value("label", "");
        }
        if (auto w = gtk_window(target)) (void)w->eval(page_event_script(event, payload_arg()));
        events_.deliver(event, payload_arg(), true);
      }
      r.resolve(nullptr);
      return true;
    }
    if (command == "listen") {
      r.resolve(page_listener_ids_++);
      return true;
    }
    if (command == "unlisten") {
      r.resolve(nullptr);
      return true;
    }
    return false;
  }
  if (group == "app") {
    if (command == "name") r.resolve(info().product_name);
    else if (command == "version") r.resolve(info().version);
    else if (command == "identifier") r.resolve(info().identifier);
    else return false;
    return true;
  }
  if (group == "path") {
    // Only the application's own folders: a page learns nothing else of the
    // file system through this.
    if (command != "resolve_directory") return false;
    const std::string directory = text_arg("directory");
    if (directory == "appData") r.resolve(data_dir().string());
    else if (directory == "appConfig") r.resolve(config_dir().string());
    else r.reject(fmt::format("unknown directory: {}", directory.empty() ? "(none)" : "another"));
    return true;
  }
  if (group == "window") {
    std::string label = text_arg("label");
    if (label.empty()) label = call.window_label;
    auto w = gtk_window(label);
    if (command != "title" && command != "set_title" && command != "is_visible") return false;
    if (!w) {
      r.reject(fmt::format("window {} not found", label));
      return true;
    }
    if (command == "title") {
      r.resolve(w->title());
    } else if (command == "is_visible") {
      r.resolve(w->is_visible());
    } else if (auto s = w->set_title(text_arg("value")); s) {
      r.resolve(nullptr);
    } else {
      r.reject(s.error().long_form());
    }
    return true;
  }
  return false;
}

}  // namespace pelko::framework
