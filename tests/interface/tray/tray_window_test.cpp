// The tray menu's items on the real window, clicked over the dbusmenu
// interface as the desktop's panel sends them: "Open Main Window" brings a
// hidden window back, "Settings" brings it back on the settings page, "Check
// for Updates" brings it back and the page checks for a newer version (a copy
// run from its build is refused by the updater, which the log tells; what the
// page shows of a newer one is in the page tests), and the recording items
// pause and resume a running recording, as the back end's recording state and
// the page's own controls show.
// Screenshots under build/screens/tray/.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app_e2e/support/tray_host.hpp"
#include "app_e2e/support/x11_windows.hpp"
#include "interface/recording_window.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class TrayMenuOnTheWindow : public RecordingWindow {
 protected:
  TrayMenuOnTheWindow() { screens_folder_ = "tray"; }

  // The desktop's tray host is there before the application starts, as on a
  // desktop with a panel.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/with-test-services)";
    auto host = e2e::StatusNotifierHost::start();
    ASSERT_TRUE(host) << host.error().long_form();
    host_ = std::move(*host);
    ASSERT_NO_FATAL_FAILURE(RecordingWindow::SetUp());
    display_ = e2e::XDisplay::open();
    ASSERT_TRUE(display_) << "no X display";
    const auto pid = pelko().application_pid();
    ASSERT_TRUE(pid) << output_tail();
    ASSERT_TRUE(eventually(
        [&] {
          const auto windows = display_->normal_windows_of(*pid);
          if (windows.size() != 1 || !display_->is_viewable(windows[0])) return false;
          window_ = windows[0];
          return true;
        },
        60s))
        << "the main window was not mapped\n"
        << output_tail();
    const auto item = host_->wait_for_item(*pid, scaled(60s));
    ASSERT_TRUE(item) << "the tray icon never registered with the watcher\n" << output_tail();
    item_ = *item;
  }

  void TearDown() override {
    RecordingWindow::TearDown();
    host_.reset();
  }

  // Closes the window as the window manager's close button does: with a tray
  // it is hidden, and only the tray brings it back.
  void hide_window() {
    ASSERT_TRUE(display_->send_delete_request(window_));
    ASSERT_TRUE(eventually([&] { return !display_->is_viewable(window_); }, 30s))
        << "the window stayed mapped\n" << output_tail();
  }
  bool window_shown() { return display_->is_viewable(window_); }

  // Clicks the menu entry labelled `label` until `done` holds. The panel
  // reads the menu afresh for each click: the application swaps in a new
  // menu whenever what it shows may have changed, and a click on an entry
  // of a menu that was just replaced goes nowhere, so it is sent again.
  ::testing::AssertionResult click_tray(const std::string& label, const std::function<bool()>& done) {
    std::string seen;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::optional<int> id;
      eventually(
          [&] {
            auto entries = host_->menu(item_);
            if (!entries) return false;
            seen.clear();
            for (const auto& e : *entries) seen += "[" + e.label + (e.enabled ? "" : " (disabled)") + "] ";
            const auto it = std::find_if(entries->begin(), entries->end(),
                                         [&](const auto& e) { return e.label == label && e.enabled; });
            if (it == entries->end()) return false;
            id = it->id;
            return true;
          },
          30s, 100ms);
      if (!id) return ::testing::AssertionFailure() << "no enabled entry \"" << label << "\" in the menu: " << seen;
      (void)host_->click(item_, *id);
      if (eventually(done, 10s, 100ms)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "clicking \"" << label << "\" did not do what it says; the menu: " << seen
                                         << "\n" << output_tail();
  }

  // The update checks the application has logged so far.
  std::size_t update_checks() {
    const std::string out = pelko().driver_output();
    std::size_t n = 0;
    for (auto at = out.find("Update check"); at != std::string::npos; at = out.find("Update check", at + 1)) ++n;
    return n;
  }

  json recording_state() {
    const json state = call("get_recording_state");
    return state.value("ok", false) ? state["value"] : json();
  }

  std::unique_ptr<e2e::StatusNotifierHost> host_;
  std::unique_ptr<e2e::XDisplay> display_;
  e2e::StatusNotifierHost::Item item_;
  unsigned long window_ = 0;
};

// The text of the running recording's badge ("Recording • 00:05"), in the page.
const std::string kBadge = "(document.querySelector('[data-testid=recording-status-badge]')?.textContent.trim() ?? '')";

bool page_answers(WebDriverSession& pelko, const std::string& script) {
  auto value = pelko.execute(script);
  return value && value->is_boolean() && value->get<bool>();
}

TEST_F(TrayMenuOnTheWindow, OpenMainWindowSettingsAndCheckForUpdatesBringTheWindowBackToWhatTheySay) {
  ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();

  ASSERT_NO_FATAL_FAILURE(hide_window());
  ASSERT_TRUE(click_tray("Open Main Window", [&] { return window_shown(); }));
  EXPECT_TRUE(wait_for_role("button", "Start recording")) << "the window came back on another page";
  shoot("open-main-window");

  ASSERT_NO_FATAL_FAILURE(hide_window());
  ASSERT_TRUE(click_tray("Settings", [&] {
    return window_shown() && page_answers(pelko(), "return location.pathname === '/settings';");
  }));
  EXPECT_TRUE(wait_until("return [...document.querySelectorAll('h1')].some((h) => h.textContent.trim() === 'Settings');"))
      << output_tail();
  shoot("settings");

  // The check the tray asks for reaches the page as the event its update
  // check listens to, once per click, and the page asks the updater: one
  // more check ends in the log. The check the page makes by itself shortly
  // after the window opened is over first.
  ASSERT_TRUE(eventually([&] { return update_checks() >= 1; }, 60s)) << "no check after the start\n" << output_tail();
  ASSERT_NO_FATAL_FAILURE(hide_window());
  auto listening = pelko().execute(
      "window.__trayChecks = 0;"
      "window.addEventListener('check-updates-from-tray', () => { window.__trayChecks += 1; });"
      "return true;");
  ASSERT_TRUE(listening) << listening.error().long_form();
  const std::size_t checks_before = update_checks();
  ASSERT_TRUE(click_tray("Check for Updates", [&] {
    return window_shown() && page_answers(pelko(), "return window.__trayChecks >= 1;");
  }));
  EXPECT_TRUE(page_answers(pelko(), "return window.__trayChecks === 1;"));
  EXPECT_TRUE(eventually([&] { return update_checks() == checks_before + 1; }, 30s))
      << "the page did not check for updates\n" << output_tail();
  EXPECT_NE(pelko().driver_output().find("Update check failed: This copy of Pelko runs from its source folder"),
            std::string::npos);
  EXPECT_TRUE(page_answers(pelko(), "return location.pathname === '/settings';")) << "the check navigated away";
}

TEST_F(TrayMenuOnTheWindow, PauseAndResumeRecordingActOnTheRunningRecording) {
  ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();
  ASSERT_NO_FATAL_FAILURE(start_recording());
  ASSERT_TRUE(wait_for_role("button", "Pause recording", {.limit = 60s})) << output_tail();
  EXPECT_EQ(recording_state().value("is_paused", true), false);

  ASSERT_TRUE(click_tray("\u23F8 Pause Recording", [&] { return recording_state().value("is_paused", false); }));
  EXPECT_EQ(recording_state().value("is_recording", false), true) << "pausing ended the recording";
  // The page follows the pause it did not make, its clock stopped.
  EXPECT_TRUE(wait_for_role("button", "Resume recording")) << output_tail();
  EXPECT_TRUE(wait_until("return /^Paused • \\d\\d:\\d\\d$/.test(" + kBadge + ");")) << output_tail();
  auto paused_at = pelko().execute("return " + kBadge + ";");
  ASSERT_TRUE(paused_at && paused_at->is_string());
  shoot("paused-from-tray");

  ASSERT_TRUE(click_tray("\u25B6 Resume Recording", [&] {
    const json state = recording_state();
    return state.value("is_recording", false) && !state.value("is_paused", true);
  }));
  EXPECT_TRUE(wait_for_role("button", "Pause recording")) << output_tail();
  // Its clock goes on from where the pause left it.
  const std::string paused_clock = paused_at->get<std::string>().substr(std::string("Paused • ").size());
  EXPECT_TRUE(wait_until("const t = " + kBadge + ".match(/^Recording • (\\d\\d:\\d\\d)$/);"
                         "return t && t[1] > " + json(paused_clock).dump() + ";"))
      << "the recording's clock did not go on after the resume\n" << output_tail();
  shoot("resumed-from-tray");

  // The menu shows the running recording's controls again.
  EXPECT_TRUE(eventually(
      [&] {
        auto entries = host_->menu(item_);
        return entries && std::any_of(entries->begin(), entries->end(),
                                      [](const auto& e) { return e.label == "\u23F8 Pause Recording"; });
      },
      30s));
}

}  // namespace
}  // namespace pelko::test
