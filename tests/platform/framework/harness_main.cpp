// A small application on the framework, started by window_ipc_test.cpp as a
// child process. It prints one line per observed step on standard output and
// ends with an exit status the test checks.
//
//   framework_harness ipc          the page ipc.html runs its checks and reports
//   framework_harness frames       frames inside frames.html try to call commands
//   (the page's report also prints the harness's process tree)
//   framework_harness window       close prevention, show/hide, navigation, close
//   framework_harness restart      restarts itself once, then exits with 3
//   framework_harness restart-updated  swaps its own folder with PELKO_HARNESS_UPDATE's
//                                  (as an update does), then restarts
//   framework_harness setup-fails  the setup hook reports an error
//   framework_harness slow-setup   the setup hook turns the main loop for a long while
//   framework_harness build-fails  a plugin refuses to build
//   framework_harness page-background  the window is given its page's background, in the
//                                  theme PELKO_HARNESS_PAGE_THEME names (light, dark; unset:
//                                  the desktop's); the setup hook prints what the window shows
//                                  once its web view has drawn, while the page is held back

#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/framework/builder.hpp"
#include "platform/framework/window_gtk.hpp"

namespace pelko::framework::testing {
AssetTable harness_assets();
}

namespace {

using namespace pelko;
using namespace pelko::framework;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Stands in for the notification plugin: answers `notify` only.
class NotificationDouble : public Plugin {
 public:
  explicit NotificationDouble(bool fail_build = false) : fail_build_(fail_build) {}
  std::string name() const override { return "notification"; }
  Status on_build(App&) override {
    say("plugin-build");
    if (fail_build_) return fail("no notification service");
    return {};
  }
  Status on_setup(const AppHandle& app) override {
    say(std::string("plugin-setup window=") + (app->window("main") ? "yes" : "no"));
    return {};
  }
  bool on_command(const AppHandle&, const std::string& command, const Json& args,
                  const std::shared_ptr<Responder>& responder) override {
    if (command != "notify") return false;
    responder->resolve({{"shown", args.value("title", "")}});
    return true;
  }
  void on_exit(const AppHandle&) override { say("plugin-exit"); }

 private:
  bool fail_build_;
};

// One line per process below this one: "PROCESS <name> <parent name>".
void print_process_tree() {
  struct Proc {
    std::string name;
    int parent = 0;
  };
  std::map<int, Proc> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    all[std::stoi(pid)] = Proc{line.substr(open + 1, close - open - 1), ppid};
  }
  const int self = ::getpid();
  for (const auto& [pid, proc] : all) {
    for (int up = proc.parent; up > 1 && all.count(up); up = all[up].parent) {
      if (up != self) continue;
      say("PROCESS " + proc.name + " " + (all.count(proc.parent) ? all[proc.parent].name : "?"));
      break;
    }
  }
}

struct Marker {
  int value = 0;
};

// How often a native listener heard "ping" (which only the page emits).
std::atomic<int> native_pings{0};

bool ipc_commands(Invocation& call) {
  const AppHandle app = call.app;
  const auto& args = call.args;
  const auto& r = call.responder;
  if (call.command == "add") {
    r->resolve(args.value("a", 0) + args.value("b", 0));
  } else if (call.command == "async_add") {
    const int sum = args.value("a", 0) + args.value("b", 0);
    app->runtime().spawn([r, sum] { r->resolve(sum); });
  } else if (call.command == "fail") {
    r->reject("it failed");
  } else if (call.command == "throws") {
    throw std::runtime_error("boom");
  } else if (call.command == "drop") {
    // Taken, never answered: the framework rejects it when the responder goes.
  } else if (call.command == "native_pings") {
    r->resolve(native_pings.load());
  } else if (call.command == "emit_pong") {
    app->runtime().spawn([app, r] {
      app->emit("pong", {{"n", 2}});
      r->resolve(nullptr);
    });
  } else if (call.command == "eval_from_task") {
    app->runtime().spawn([app, r] {
      (void)app->window("main")->eval("window.__evalDone(42);");
      r->resolve(nullptr);
    });
  } else if (call.command == "report") {
    say("REPORT " + args.value("results", Json::object()).dump());
    print_process_tree();
    r->resolve(nullptr);
    app->exit(5);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  log::init_from_env();
  const std::string scenario = argc > 1 ? argv[1] : "ipc";

  AppContext context = generate_app_context(pelko::framework::testing::harness_assets());
  context.info.version = "9.9.9";
  // The test pages reach more of the framework than the application's pages do.
  context.capabilities = {Capability{.identifier = "harness", .description = "", .windows = {"main"}, .local = true,
                                     .remote_urls = {},
                                     .permissions = {"core:app:default", "core:event:default", "core:window:default",
                                                     "core:window:allow-set-title", "notification:default",
                                                     "store:default"},
                                     .scopes = {}}};
  if (scenario == "ipc") context.windows.front().url = "ipc.html";
  if (scenario == "frames") context.windows.front().url = "frames.html";
  if (scenario == "page-background") {
    PageBackground background{.light = {250, 240, 200}, .dark = {9, 14, 26}, .theme = {}};
    if (const char* theme = std::getenv("PELKO_HARNESS_PAGE_THEME")) {
      background.theme = std::string_view(theme) == "dark" ? Theme::Dark : Theme::Light;
    }
    context.windows.front().page_background = background;
  }

  Builder builder;
  if (scenario == "automation") builder.options(RunOptions{.automation = true});
  builder.plugin(std::make_shared<NotificationDouble>(scenario == "build-fails"));
  builder.manage(std::make_shared<Marker>(Marker{7}));

  builder.setup([scenario](const AppHandle& app) -> Status {
    auto marker = app->state().try_get<Marker>();
    auto* main = dynamic_cast<GtkWebWindow*>(app->window("main").get());
    say("setup marker=" + std::to_string(marker ? marker->value : -1) +
        " visible=" + (main != nullptr && main->is_visible() ? "yes" : "no") +
        " drawn=" + (main != nullptr && main->drawn() ? "yes" : "no"));
    if (scenario == "setup-fails") return fail("setup went wrong");
    if (scenario == "slow-setup") {
      // Far longer than the page needs to load and call: a page served while
      // the hook still runs would be heard before "setup done".
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
      while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
      g_source_remove(tick);
      say("setup done");
    }
    if (scenario == "automation") app->exit(4);
    if (scenario == "page-background" && main != nullptr) {
      // The page is held until this hook returns: what the window shows once
      // its web view has drawn is all the window paints before a page does.
      static bool view_drawn = false;
      g_signal_connect(main->web_view(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                         view_drawn = true;
                         return FALSE;
                       }),
                       nullptr);
      gtk_widget_queue_draw(GTK_WIDGET(main->web_view()));
      while (!view_drawn) g_main_context_iteration(nullptr, TRUE);
      // One more turn, so that what was drawn has reached the display.
      gdk_display_sync(gdk_display_get_default());
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(main->gtk_window()));
      const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
      for (const auto& [x, y] : {std::pair{width / 2, height / 2}, std::pair{4, 4}, std::pair{width - 5, height - 5}}) {
        GdkPixbuf* pixel = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
        if (pixel == nullptr) {
          say("pixel unreadable");
          continue;
        }
        const guchar* p = gdk_pixbuf_get_pixels(pixel);
        say("pixel " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]));
        g_object_unref(pixel);
      }
    }
    if (scenario == "ipc") {
      // Emitted while the page is still loading: the page listens for it later.
      app->emit("early", {{"at", "setup"}});
      app->listen("ping", [](const Json&) { ++native_pings; });
    }
    if (scenario == "restart-updated") {
      std::error_code ec;
      const auto own = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
      const char* update = std::getenv("PELKO_HARNESS_UPDATE");
      if (update != nullptr && ::renameat2(AT_FDCWD, update, AT_FDCWD, own.c_str(), RENAME_EXCHANGE) == 0) {
        say("swapped");
        app->restart();
      } else {
        say("swap failed");
        app->exit(1);
      }
    }
    if (scenario == "restart") {
      if (std::getenv("PELKO_HARNESS_RESTARTED") != nullptr) {
        say("restarted");
        app->exit(3);
      } else {
        setenv("PELKO_HARNESS_RESTARTED", "1", 1);
        say("restarting");
        app->restart();
      }
    }
    return {};
  });

  auto closes = std::make_shared<std::atomic<int>>(0);
  builder.on_window_event([closes](const std::shared_ptr<Window>& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::CloseRequested) {
      if (++*closes == 1) {
        event.prevent_close();
        (void)window->hide();
        say("close-requested prevented");
        // The next step runs after this event has been handled.
        auto* gtk = dynamic_cast<GtkWebWindow*>(window.get());
        g_idle_add(
            [](gpointer data) -> gboolean {
              auto* w = static_cast<GtkWebWindow*>(data);
              say(std::string("visible-after-prevented-close ") + (w->is_visible() ? "yes" : "no"));
              (void)w->show();
              say(std::string("visible-after-show ") + (w->is_visible() ? "yes" : "no"));
              gtk_window_close(w->gtk_window());
              return G_SOURCE_REMOVE;
            },
            gtk);
      } else {
        say("close-requested allowed");
      }
    } else if (event.kind == WindowEvent::Kind::Destroyed) {
      say("destroyed " + window->label());
    }
  });

  auto loads = std::make_shared<std::atomic<int>>(0);
  builder.invoke_handler([scenario, loads](Invocation& call) -> bool {
    if ((scenario == "slow-setup" || scenario == "page-background") && call.command == "loaded") {
      say("loaded " + call.args.value("path", ""));
      call.responder->resolve(nullptr);
      call.app->exit(0);
      return true;
    }
    if (scenario == "window" && call.command == "loaded") {
      const std::string path = call.args.value("path", "");
      say("loaded " + path);
      call.responder->resolve(nullptr);
      auto window = std::dynamic_pointer_cast<GtkWebWindow>(call.app->window("main"));
      if (++*loads == 1) {
        (void)window->navigate("/deep/client-route");
      } else {
        gtk_window_close(window->gtk_window());
      }
      return true;
    }
    return ipc_commands(call);
  });

  auto app = builder.build(std::move(context));
  if (!app) {
    say("build failed: " + app.error().long_form());
    return 2;
  }
  app->run([](const AppHandle&, const RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::Ready: say("run-event ready"); break;
      case RunEvent::Kind::ExitRequested: say("exit-requested " + std::to_string(event.code)); break;
      case RunEvent::Kind::Exit: say("exit " + std::to_string(event.code)); break;
    }
  });
}
