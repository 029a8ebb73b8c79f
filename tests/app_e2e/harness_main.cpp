// The real application (its plugins, setup hook, window handling, command
// dispatch and exit clean-up) on a page of our own, started as a child process
// by page_test.cpp. The page drives the application through window.__PELKO__
// and emits its findings as the event "app-e2e-outcome", which is printed on
// standard output as one line: OUTCOME <json>.

#include <glib.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/plugin.hpp"

namespace pelko::testing {
framework::AssetTable app_e2e_assets();
}

namespace {

using namespace pelko;

// Set up after the application's own plugins, right before its setup hook:
// holds the start-up (the event loop keeps running) until the page says its
// listeners are in place, for at most a minute. An event is delivered to the
// document the window shows when it is sent, so one sent while the page is
// still loading never reaches it; the first-launch event is sent half a second
// after the setup hook, which a slow first page load can outlast.
class PageListening : public framework::Plugin {
 public:
  std::string name() const override { return "app-e2e-page-listening"; }
  Status on_setup(const framework::AppHandle& app) override {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const auto id = app->listen("app-e2e-listening", [loop](const nlohmann::json&) { g_main_loop_quit(loop); });
    const guint limit = g_timeout_add_seconds(
        60,
        +[](gpointer l) -> gboolean {
          std::fprintf(stderr, "the page did not report its listeners within a minute\n");
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(limit);
    app->unlisten(id);
    g_main_loop_unref(loop);
    return {};
  }
};

}  // namespace

int main() {
  log::init_from_env();
  auto application = application_builder()
                         .plugin(std::make_shared<PageListening>())
                         .build(framework::generate_app_context(pelko::testing::app_e2e_assets()));
  if (!application) {
    std::fprintf(stderr, "building the application failed: %s\n", application.error().long_form().c_str());
    return 2;
  }
  application->handle()->listen("app-e2e-outcome", [](const nlohmann::json& outcome) {
    std::printf("OUTCOME %s\n", outcome.dump().c_str());
    std::fflush(stdout);
  });
  application->run(handle_run_event);
}
