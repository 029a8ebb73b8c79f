// The recording's notifications end to end: pelko-invoke records a meeting on
// the test sound server while the test owns the desktop's notification
// service on the session bus and records every Notify call. Consent comes
// only from the user's own command; without the service the recording still
// starts and stops.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recording/commands/recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/notification_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;

// The settings a user sends from the settings page: both recording
// notifications switched on, consent as given.
json settings_with(bool consent, std::vector<std::uint64_t> reminders = {15, 5}) {
  // The permission is sent as granted in both settings steps, yet the stats report false when no
  // service answers, so this member does not decide it. The default reminders of 15 and 5 minutes
  // lie under the 1440-minute limit and are accepted; a caller passes its own list to provoke the
  // refusal.
  return json{{"recording_notifications", true},
              {"time_based_reminders", true},
              {"meeting_reminders", true},
              {"respect_do_not_disturb", true},
              {"notification_sound", true},
              {"system_permission_granted", true},
              {"consent_given", consent},
              {"manual_dnd_mode", false},
              {"notification_preferences",
               {{"show_recording_started", true},
                {"show_recording_stopped", true},
                {"show_recording_paused", true},
                {"show_recording_resumed", true},
                {"show_transcription_complete", true},
                {"show_meeting_reminders", true},
                {"show_system_errors", true},
                {"meeting_reminder_minutes", reminders}}}};
}

// GoogleTest builds the fixture anew for each test, so tests share no profile, devices or folder.
// Two record() calls inside one test do share them and work on the same profile one after the
// other.
class RecordingNotificationsThroughPelkoInvoke : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no recording is tried without the
  // sound devices or a profile that pelko-invoke could open.
  void SetUp() override {
    ASSERT_TRUE(devices_.loaded()) << "run inside scripts/with-test-services";
    options_ = sound_server_options();
    auto created = invoke(profile_, {"check_first_launch"}, options_);
    ASSERT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile_, "localWhisper", "tiny");
    manifest_ = place_tiny_model(profile_, dir_.path());
  }

  // Sets the user's settings, records `meeting` and stops.
  InvokeRun record(bool consent, const std::string& meeting = "Standup") {
    const std::string save_path = (profile_.app_data_dir() / "recording.wav").string();
    // The order of the steps matters. The first settings hold a reminder of 1441 minutes, one past
    // the limit, and are refused; the second are accepted, so the stats read afterwards show the
    // consent under test. The authorisation precedes the start step, which refers to its result by
    // name, and the wait keeps the stop from being sent before the recording has started.
    return invoke(profile_,
                  {
                      "--whisper-manifest", manifest_.string(),
                      // Whichever comes first, this or the start-up task, makes the one manager.
                      "initialize_notification_manager_manual",
                      "set_notification_settings " + json{{"settings", settings_with(consent, {15, 1441})}}.dump(),
                      "set_notification_settings " + json{{"settings", settings_with(consent)}}.dump(),
                      "get_notification_stats",
                      "authorize_recording_start",
                      start_recording_step("\"$authorize_recording_start\"", json(devices_.microphone()).dump(),
                                           json(devices_.system()).dump(), meeting),
                      "@wait recording-started 60",
                      "stop_recording " + json{{"args", {{"save_path", save_path}}}}.dump(),
                  },
                  options_);
  }

  // Keeps the notifications whose body begins with "Recording" and drops others the program may
  // send, so the tests compare exact lists. Summary and body are joined with " | ", which lets one
  // string check both. The list covers the server's whole life, not just the latest run.
  static std::vector<std::string> recording_bodies(const NotificationServer& server) {
    std::vector<std::string> bodies;
    for (const auto& n : server.received()) {
      if (n.body.starts_with("Recording")) bodies.push_back(n.summary + " | " + n.body);
    }
    return bodies;
  }

  UserProfile profile_;
  InvokeOptions options_;
  pelko::testing::TempDir dir_{"pelko-recording-notifications"};
  SoundDevices devices_{"pelko_ntf"};
  std::filesystem::path manifest_;
};

TEST_F(RecordingNotificationsThroughPelkoInvoke, TheStartAndTheStopAreShownOnlyWithTheUsersConsent) {
  // The service has to be up before record() runs, because the desktop is asked for permission
  // during the run and its answer decides whether anything is shown.
  auto server = NotificationServer::start();
  ASSERT_TRUE(server) << server.error();
  struct Case {
    bool consent;
    std::vector<std::string> shown;
  } cases[] = {
      {false, {}},
      {true, {"Pelko | Recording started for meeting: Standup", "Pelko | Recording has been stopped and saved"}},
  };
  // The server keeps what it received in earlier cases, so this counts the bodies already checked.
  // Without consent the list stays empty and the count stays 0; with consent it grows to two, and
  // both entries from index 0 on are the fresh ones.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto run = record(c.consent);
    ASSERT_EQ(run.status, 0) << run.describe();
    // The index picks among the runs of the same command: 0 is the step with the 1441-minute
    // reminder, 1 the accepted one.
    EXPECT_EQ(run.error("set_notification_settings", 0),
              "Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)");
    EXPECT_TRUE(run.ok("set_notification_settings", 1).is_null());
    const json stats = run.ok("get_notification_stats");
    EXPECT_EQ(stats["consent_given"], c.consent) << "consent is the user's alone";
    EXPECT_EQ(stats["system_permission_granted"], true) << "the desktop answered";
    EXPECT_TRUE(run.ok("start_recording_with_devices_and_meeting").is_null()) << run.describe();
    EXPECT_EQ(run.ok("stop_recording"), true);

    auto bodies = recording_bodies(**server);
    std::vector<std::string> fresh(bodies.begin() + static_cast<std::ptrdiff_t>(seen), bodies.end());
    seen = bodies.size();
    EXPECT_EQ(fresh, c.shown) << "consent " << c.consent << "\n" << run.stderr_text;
    // Goes over everything received, including notifications that recording_bodies() leaves out.
    for (const auto& n : (*server)->received()) EXPECT_EQ(n.app_name, "Pelko");
  }
  EXPECT_GT((*server)->information_requests(), 0u) << "the permission was asked of the desktop";
}

// A desktop that reads bodies as markup shows the meeting's title as it was
// typed: its "&" and "<" are escaped, not taken for markup.
TEST_F(RecordingNotificationsThroughPelkoInvoke, TheMeetingTitleIsShownAsTypedByADesktopThatReadsMarkup) {
  // The argument makes the test service a desktop that reads bodies as markup; the test above
  // starts it without.
  auto server = NotificationServer::start(true);
  ASSERT_TRUE(server) << server.error();
  auto run = record(true, "Q&A <b>board</b> & \"budget\"");
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_TRUE(run.ok("start_recording_with_devices_and_meeting").is_null()) << run.describe();
  // The title's "&", "<", ">" and double quotes each become an entity, so "Q&A" arrives as
  // "Q&amp;A". The fixed words around the title hold none of these characters, and the stop's body
  // has no title to escape.
  EXPECT_EQ(recording_bodies(**server),
            std::vector<std::string>({"Pelko | Recording started for meeting: Q&amp;A &lt;b&gt;board&lt;/b&gt; &amp; "
                                      "&quot;budget&quot;",
                                      "Pelko | Recording has been stopped and saved"}))
      << run.stderr_text;
}

// No server is started here, so consent and both kinds' flags are on and the missing service is
// what remains to hold the notifications back.
TEST_F(RecordingNotificationsThroughPelkoInvoke, WithoutANotificationServiceTheRecordingStillStartsAndStops) {
  auto run = record(true);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_TRUE(run.ok("start_recording_with_devices_and_meeting").is_null()) << run.describe();
  EXPECT_EQ(run.ok("stop_recording"), true);
  // The settings step sent this member as true; the stats still give the desktop's side, which is
  // that nobody answered.
  EXPECT_EQ(run.ok("get_notification_stats")["system_permission_granted"], false);
  EXPECT_NE(run.stderr_text.find("No desktop notification service answers"), std::string::npos) << run.stderr_text;
  // A notification withheld for lack of permission is a skip and not an error, so the stop logs
  // its success line even though no desktop displayed anything.
  EXPECT_NE(run.stderr_text.find("Successfully showed recording stopped notification"), std::string::npos);
}

}  // namespace
}  // namespace pelko::test
