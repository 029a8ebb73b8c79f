// The recording notifications switched on and off in the real `pelko`
// window, as a person does it in Settings, while a stand-in notification
// service owns org.freedesktop.Notifications on the test session bus: with
// the switch on, the start and the stop of a recording are shown; with it
// off, nothing is. Pictures are kept in build/screens/notifications/.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interface/recording_window.hpp"
#include "support/notification_server.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class NotificationsFromTheWindow : public RecordingWindow {
 protected:
  NotificationsFromTheWindow() { screens_folder_ = "notifications"; }

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/with-test-services)";
    auto server = NotificationServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    RecordingWindow::SetUp();
  }

  // The recording notifications the service has received so far.
  std::vector<std::string> recording_notifications() const {
    std::vector<std::string> out;
    for (const auto& n : server_->received()) {
      if (n.body.starts_with("Recording")) out.push_back(n.summary + " | " + n.body);
    }
    return out;
  }

  // Waits until the service has received `count` recording notifications.
  ::testing::AssertionResult received_at_least(std::size_t count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (recording_notifications().size() < count) {
      if (std::chrono::steady_clock::now() > until) {
        return ::testing::AssertionFailure() << "received " << ::testing::PrintToString(recording_notifications());
      }
      // The service's own thread fills its record; look again shortly.
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Turns the Settings switch to `on` as a person does, and waits until the
  // back end holds the reminders that way.
  void switch_notifications(bool on, const std::string& picture) {
    ASSERT_TRUE(click_role("link", "Settings", {.limit = 60s})) << output_tail();
    ASSERT_TRUE(click_role("tab", "General"));
    const std::string checked = on ? "true" : "false";
    const std::string other = on ? "false" : "true";
    ASSERT_TRUE(wait_until("const s = document.querySelector('#notifications');"
                           "return s && s.getAttribute('aria-checked') === '" + other + "';", 60s))
        << output_tail();
    ASSERT_TRUE(click_role("switch", "Notifications"));
    ASSERT_TRUE(wait_until("return document.querySelector('#notifications')?.getAttribute('aria-checked') === '" +
                           checked + "';"));
    ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('get_notification_settings').then((s) => "
                           "s.notification_preferences.show_recording_started === " + checked +
                           " && s.notification_preferences.show_recording_stopped === " + checked + ");",
                           60s))
        << output_tail();
    shoot(picture);
    ASSERT_TRUE(click_role("link", "Home"));
    ASSERT_TRUE(wait_until("return location.pathname === '/';"));
  }

  // Records a sentence from the record button and stops, until the meeting
  // is saved and open.
  void record_and_stop(const std::string& prefix) {
    ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();
    // The toasts of what came before cover the button, as they would for a person, who waits.
    ASSERT_TRUE(wait_until("return !document.querySelector('[data-sonner-toast]');", 60s));
    ASSERT_NO_FATAL_FAILURE(start_recording(prefix));
    ASSERT_NO_FATAL_FAILURE(keep_speaking(kSentence));
    ASSERT_TRUE(wait_until("return document.querySelectorAll('" + std::string(kTranscriptRows) + "').length >= 1;",
                           180s))
        << output_tail();
    stop_speaking();
    shoot(prefix + "recording");
    ASSERT_TRUE(click_role("button", "Stop recording"));
    ASSERT_TRUE(wait_until("return window.__PELKO__.invoke('is_recording').then((on) => on === false);", 120s))
        << output_tail();
    ASSERT_TRUE(wait_until("return location.pathname.startsWith('/meeting-details');", 300s)) << output_tail();
    // The save's toast counts the segments in words that agree with the count.
    EXPECT_TRUE(wait_until("const t = [...document.querySelectorAll('[data-sonner-toast]')].map((e) => e.innerText);"
                           "const m = t.join(' ').match(/(\\d+) transcript (segments?) saved\\./);"
                           "return m && (m[1] === '1') === (m[2] === 'segment');"));
    shoot(prefix + "saved");
  }

  std::unique_ptr<NotificationServer> server_;
};

TEST_F(NotificationsFromTheWindow, TheSwitchGivesConsentAndTheRecordingIsAnnouncedOnlyWhileItIsOn) {
  ASSERT_TRUE(wait_for_role("button", "Start recording", {.limit = 60s})) << output_tail();
  const json before = call("get_notification_stats");
  ASSERT_EQ(before["ok"], true) << before.dump();
  EXPECT_EQ(before["value"]["consent_given"], false) << "consent is not given before the user gives it";

  // On: the switch records consent and the desktop is asked.
  ASSERT_NO_FATAL_FAILURE(switch_notifications(true, "1-switched-on"));
  const json stats = call("get_notification_stats");
  EXPECT_EQ(stats["value"]["consent_given"], true) << stats.dump();
  EXPECT_EQ(stats["value"]["system_permission_granted"], true) << stats.dump();
  EXPECT_GT(server_->information_requests(), 0u) << "the desktop was not asked";

  ASSERT_NO_FATAL_FAILURE(record_and_stop("2-on-"));
  ASSERT_TRUE(received_at_least(2, 120s));
  const std::vector<std::string> shown = recording_notifications();
  ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
  EXPECT_TRUE(shown[0].starts_with("Pelko | Recording started for meeting: ")) << shown[0];
  EXPECT_EQ(shown[1], "Pelko | Recording has been stopped and saved");

  // Off: a recording is announced no more.
  ASSERT_NO_FATAL_FAILURE(switch_notifications(false, "3-switched-off"));
  ASSERT_NO_FATAL_FAILURE(record_and_stop("4-off-"));
  EXPECT_EQ(recording_notifications(), shown) << "announced with the switch off";
  for (const auto& n : server_->received()) EXPECT_EQ(n.app_name, "Pelko");
}

}  // namespace
}  // namespace pelko::test
