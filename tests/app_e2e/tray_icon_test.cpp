// The tray icon in this process, read back over the session bus as the
// desktop's panel reads it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/context.hpp"
#include "platform/tray/tray_icon.hpp"
#include "shell/dispatch.hpp"
#include "shell/start_options.hpp"
#include "shell/services.hpp"
#include "shell/tray.hpp"
#include "app_e2e/support/tray_host.hpp"
#include "support/fake_app.hpp"

namespace pelko::e2e {
namespace {

using namespace std::chrono_literals;

// Runs whatever is ready on the default main context, as the event loop would.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Waits for `f` on another thread while this thread keeps the event loop going
// (the icon answers the panel from the default main context).
template <class F>
auto pumping(F f) {
  auto result = std::async(std::launch::async, std::move(f));
  while (result.wait_for(5ms) != std::future_status::ready) pump();
  return result.get();
}

TEST(TrayIcon, MenusSetFromAnyThreadAreSwappedInCallOrder) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run through scripts/test)";
  auto host = StatusNotifierHost::start();
  ASSERT_TRUE(host) << host.error().long_form();
  // This thread runs the event loop: it owns the default main context.
  ASSERT_TRUE(g_main_context_acquire(nullptr));

  auto icon = tray::create_tray_icon({"pelko-tray-order", "Pelko", "", {}},
                                     {tray::MenuItem::item("initial", "Initial")});
  ASSERT_TRUE(icon) << icon.error().long_form();
  const auto item = pumping([&] { return (*host)->wait_for_item(static_cast<int>(::getpid()), 60s); });
  ASSERT_TRUE(item) << "the tray icon never registered with the watcher";

  // A task swaps a menu in, then the main thread swaps a newer one in: the
  // newer one must be the one left.
  std::thread([&] { ASSERT_TRUE((*icon)->set_menu({tray::MenuItem::item("older", "Older")})); }).join();
  ASSERT_TRUE((*icon)->set_menu({tray::MenuItem::item("newer", "Newer")}));
  pump();

  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto entries = pumping([&] { return (*host)->menu(*item); });
    ASSERT_TRUE(entries) << entries.error().long_form();
    ASSERT_EQ(entries->size(), 1u);
    shown = entries->front().label;
    if (shown != "Initial") break;
    pump();
  }
  EXPECT_EQ(shown, "Newer");
  icon->reset();
  pump();
  g_main_context_release(nullptr);
}

// The first entry of the icon's menu once it reads `label`, else the last one
// read when the limit ran out.
std::string first_entry_once(StatusNotifierHost& host, const StatusNotifierHost::Item& item, const std::string& label,
                             std::chrono::seconds limit) {
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto entries = pumping([&] { return host.menu(item); });
    if (entries && !entries->empty()) shown = entries->front().label;
    if (shown == label) break;
    pump();
  }
  return shown;
}

// A stopped recording's meeting that could not be saved (here the database is
// not open, as with a locked keyring) waits for the page's Retry: the stop
// itself is over, and the tray offers a new start instead of "Stopping...".
TEST(TrayIcon, TheStoppingItemEndsWhenTheStopsSaveFails) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run through scripts/test)";
  auto host = StatusNotifierHost::start();
  ASSERT_TRUE(host) << host.error().long_form();
  ASSERT_TRUE(g_main_context_acquire(nullptr));

  auto app = test::FakeApp::create();
  auto services = std::make_shared<shell::Services>(StartOptions{});
  app->state().manage(services);
  shell::TrayStateSource source;
  shell::add_recording_tray_state(source, services->recording);
  services->tray->set_state_source(source);
  ASSERT_TRUE(shell::create_tray(app, ""));
  const auto item = pumping([&] { return (*host)->wait_for_item(static_cast<int>(::getpid()), 60s); });
  ASSERT_TRUE(item) << "the tray icon never registered with the watcher";

  // The stop has finished the recording's folder and handed the page its token.
  const auto token = services->recording->completions.issue(std::nullopt, resolve_auth_context());
  ASSERT_TRUE(token);
  shell::spawn_tray_menu_update(app);
  EXPECT_EQ(first_entry_once(**host, *item, "\u23F9 Stopping...", 60s), "\u23F9 Stopping...");

  // The page saves the meeting, and the save fails.
  framework::Invocation inv;
  inv.command = "api_save_transcript";
  inv.app = app;
  inv.args = {{"meetingTitle", "Weekly sync"}, {"transcripts", nlohmann::json::array()}, {"completionToken", *token}};
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  inv.responder = std::make_shared<framework::Responder>([answer](bool ok, const nlohmann::json&) { answer->set_value(ok); });
  ASSERT_TRUE(commands::dispatch(commands::command_table(), inv));
  inv.responder.reset();
  EXPECT_FALSE(pumping([&] { return answered.get(); })) << "the save worked without a database";

  EXPECT_EQ(first_entry_once(**host, *item, "Start Recording", 60s), "Start Recording");
  EXPECT_TRUE(services->recording->completions.has_pending()) << "the recording no longer waits for its Retry";

  services->tray->register_icon(nullptr);
  pump();
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace pelko::e2e
