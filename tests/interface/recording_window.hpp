#pragma once
// The real `pelko` window with everything a recording needs, for tests that
// record the way a person does: WebKitWebDriver starts `pelko --automation`
// on a throw-away profile whose first-run guide is done, whose database is
// created (its key in the test keyring), whose transcription model is the
// Parakeet fixture model of the engine tests (trusted through
// --parakeet-manifest; it reads any speech as "hello world.") and whose
// preferred devices are this test's null sinks on the test sound server.
//
//   class MyTest : public RecordingWindow {};
//   TEST_F(MyTest, Records) {
//     ASSERT_TRUE(click_role("button", "Start recording"));
//     ASSERT_TRUE(confirm_native_dialog("Confirm recording permission"));
//     keep_speaking("Good morning everyone.");
//     ASSERT_TRUE(wait_for_role("button", "Stop recording"));
//     shoot("recording");
//   }
//
// Every wait polls the page and gives up after its limit with what it saw
// last; nothing sleeps for a fixed time to let something happen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sound_devices.hpp"
#include "support/temp_dir.hpp"
#include "support/user_profile.hpp"
#include "support/webdriver.hpp"

namespace pelko::test {

// The live transcript's rows: the transcript view gives each row the id
// "segment-" and its segment's id.
inline constexpr const char* kTranscriptRows = "[id^=\"segment-\"]";

// What the recording tests speak into the microphone.
inline constexpr const char* kSentence = "Good morning everyone. The launch moves to May.";

class RecordingWindow : public ::testing::Test {
 protected:
  RecordingWindow();
  ~RecordingWindow() override;

  // Prepares the profile and starts the window; skips without a display.
  void SetUp() override;
  // More of the profile a fixture prepares before the window starts (meetings
  // saved through pelko-invoke, say); launch_options_ may be set here too.
  virtual void prepare_more() {}
  void TearDown() override;

  // Starts `pelko --automation` with launch_options_ on the profile (a new
  // WebDriver session). Call through ASSERT_NO_FATAL_FAILURE: a failed start
  // leaves nothing to drive.
  void start();
  // Ends the application with SIGKILL, as a crash does (no exit clean-up,
  // no stop of the recording), then starts it again on the same profile.
  // With SIGTERM, as logging out or the tray's Quit ends it: the exit
  // clean-up runs.
  void kill_and_restart(int signal = SIGKILL);

  WebDriverSession& pelko() { return *session_; }
  const UserProfile& profile() const { return profile_; }
  const SoundDevices& devices() const { return devices_; }

  // Speaks `sentence` with espeak-ng into the microphone stand-in and returns
  // once it was played.
  void say(const std::string& sentence);
  // Speaks `sentence` again and again, two seconds of silence after each time
  // (so that speech detection closes a segment), until stop_speaking().
  void keep_speaking(const std::string& sentence);
  void stop_speaking();

  // The element whose role (explicit, else implied by its tag) is `role` and
  // whose accessible name (aria-labelledby, aria-label, its label, its text,
  // its title) is exactly `name`, displayed and not hidden from assistive
  // technology (a modal dialog hides what is behind it). A name ending in
  // "…" matches every name that begins with the rest.
  Result<WebDriverSession::Element> wait_for_role(const std::string& role, const std::string& name,
                                                  WaitOptions options = {});
  // Waits for that element and clicks it.
  ::testing::AssertionResult click_role(const std::string& role, const std::string& name, WaitOptions options = {});
  // Clicks the element with `role` and `name` and waits for the element
  // `opens_role` named `opens_name` that the click opens; when nothing opened,
  // the failure tells what the page saw of the click.
  ::testing::AssertionResult click_to_open(const std::string& role, const std::string& name,
                                           const std::string& opens_role, const std::string& opens_name);
  // Picks `option` in the list labelled `list` as a person does with the
  // pointer: opens it, then clicks the entry (a picture is kept when the
  // entry never showed).
  void choose(const std::string& list, const std::string& option);
  // Whether such an element is there now.
  bool has_role(const std::string& role, const std::string& name);
  // Waits until the script `condition` (a function body) returns a truthy
  // value, or a promise of one.
  ::testing::AssertionResult wait_until(const std::string& condition,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Answers the application's native Yes/No dialog titled `title` (a GTK
  // dialog of its own, outside the page) the way a person does: Return on
  // its default button, Yes.
  ::testing::AssertionResult confirm_native_dialog(const std::string& title,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

  // From the record button to a running recording, as a person starts one:
  // the consent reminder confirmed (kept as <screenshot_prefix>consent-reminder),
  // then the native confirmation answered yes.
  void start_recording(const std::string& screenshot_prefix = "");

  // Keeps the window as it is now under build/screens/<screens_folder_>/<name>.png.
  void shoot(const std::string& name);

  // Calls a command through the page's bridge, as the interface does:
  // {"ok": true, "value": reply} or {"ok": false, "error": text}.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // The last lines the driver and the application printed, for failure messages.
  std::string output_tail() const;

  // More test options for every start (a fixture sets them in its
  // constructor): "--checkpoint-interval-ms", "2000", say.
  std::vector<std::string> launch_options_;
  // The program WebKitWebDriver starts (an installed copy's launcher, say);
  // unset: the built pelko.
  std::optional<std::filesystem::path> binary_;
  // Where shoot() keeps its pictures, under build/screens/.
  std::string screens_folder_ = "recording";
  // Whether the window may offer the product tour (else it starts as taken).
  bool take_tour_ = false;

  // The profile of a user past the first-run guide (the default); a fixture
  // that starts on a fresh profile prepares nothing here.
  virtual void prepare_profile();

  // The sound server the application records from and say() plays into
  // (PULSE_SERVER): the test services' one, or a fixture's own server that
  // it may stop and start again without disturbing other tests (it then
  // loads the devices of devices() under their names).
  virtual std::string sound_server() const;

 private:

  UserProfile profile_;
  SoundDevices devices_;
  pelko::testing::TempDir dir_{"pelko-recording-window"};
  std::filesystem::path parakeet_manifest_;
  std::unique_ptr<WebDriverSession> session_;
  std::atomic<bool> speaking_{false};
  std::thread speaker_;
};

}  // namespace pelko::test
