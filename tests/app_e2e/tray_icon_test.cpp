// The tray icon in this process, read back over the session bus as the
// desktop's panel reads it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/tray/tray_icon.hpp"
#include "app_e2e/support/tray_host.hpp"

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

}  // namespace
}  // namespace pelko::e2e
