#pragma once
// The running application behind App handles (GTK main loop, windows, IPC).

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"
#include "platform/framework/builder.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/dispatch.hpp"
#include "platform/framework/events.hpp"
#include "platform/framework/lifecycle.hpp"
#include "platform/framework/media_server.hpp"
#include "platform/framework/plugin.hpp"
#include "platform/framework/scheme_gtk.hpp"
#include "platform/framework/window_gtk.hpp"

namespace pelko::framework {

class AppImpl final : public App {
 public:
  struct Parts {
    AppContext context;
    std::unique_ptr<StateRegistry> state;
    std::vector<std::shared_ptr<Plugin>> plugins;
    SetupHook setup;
    WindowEventHandler window_handler;
    InvokeHandler invoke_handler;
    Acl acl;
    RunOptions options;
    // What the windows inject into their pages (absent when headless).
    std::optional<PageBridge> page_bridge;
  };
  explicit AppImpl(Parts parts);

  const AppInfo& info() const override { return context_->info; }
  StateRegistry& state() override { return *state_; }
  runtime::Runtime& runtime() override;
  std::shared_ptr<Window> window(const std::string& label) override;
  void emit(const std::string& event, const Json& payload) override;
  // Hands the event to the listeners of every page, none of the native side.
  void emit_to_pages(const std::string& event, const Json& payload);
  std::uint64_t listen(const std::string& event, std::function<void(const Json&)> handler) override;
  void unlisten(std::uint64_t id) override;
  void run_on_main(std::function<void()> f) override;
  void exit(int code) override;
  void restart() override;
  std::filesystem::path data_dir() const override;
  std::filesystem::path config_dir() const override;
  std::filesystem::path resource_dir() const override;

  const AppContext& context() const { return *context_; }
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }
  [[noreturn]] void run(RunEventHandler handler);
  // Dispatches a call as the page of the call's window would send it.
  void invoke(Invocation call);
  // Hears every event emitted or raised by a page, by name.
  std::uint64_t listen_all(std::function<void(const std::string&, const Json&)> handler);

 private:
  std::shared_ptr<AppImpl> self() { return std::static_pointer_cast<AppImpl>(shared_from_this()); }
  void start();
  void finish(int code, bool restart);
  [[noreturn]] void fatal(const std::string& message);
  void deliver(const RunEvent& event);
  void start_windows();
  // Turns the main loop until every visible window has been drawn once, or
  // kFirstFrameWait has passed (a window system may hold a window back).
  void wait_for_first_frames();
  static constexpr std::chrono::milliseconds kFirstFrameWait{1000};
  void allow_automation();
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer self);
  void on_window_event(GtkWebWindow& window, WindowEvent& event);
  void on_call(GtkWebWindow& window, const Json& message, const std::string& page_uri,
               std::shared_ptr<Responder> responder);
  bool core_command(std::string_view group, std::string_view command, Invocation& call);
  std::shared_ptr<GtkWebWindow> gtk_window(const std::string& label);

  std::shared_ptr<const AppContext> context_;
  std::unique_ptr<StateRegistry> state_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  RunOptions options_;
  std::optional<PageBridge> page_bridge_;
  Dispatcher dispatcher_;
  EventHub events_;
  RunEventHandler run_handler_;

  std::mutex runtime_mu_;
  std::shared_ptr<runtime::Runtime> runtime_;
  mutable std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
  WebKitWebContext* web_context_ = nullptr;
  // Holds our origin's pages back until the setup hook has run (absent when headless).
  std::shared_ptr<PageGate> page_gate_;
  // Serves recordings to the page's media elements (absent when headless).
  std::unique_ptr<MediaServer> media_server_;
  std::atomic<std::uint64_t> page_listener_ids_{1};
  bool finishing_ = false;  // main thread only
  // The program's path as it was started. A restart starts that path again,
  // not the running image: after an update swapped the installation, the path
  // names the new version.
  std::filesystem::path launched_from_;
};

}  // namespace pelko::framework
