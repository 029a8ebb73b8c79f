// The recording start end to end through pelko-invoke: a random-weight
// Whisper model as the configured transcription model, devices of the test
// sound server, the consent ticket from a confirmed dialog, and every way a
// ticket is refused.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/pulse_module.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kConsentRequired =
    "RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.";

// The "recording-started" payload.
json started_payload(const std::string& message, const std::string& microphone, const std::string& system) {
  return json{{"message", message}, {"devices", {microphone, system}}, {"workers", 3}};
}

class RecordingStartThroughPelkoInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.loaded()) << "run inside scripts/with-test-services";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    options_.env["PULSE_SERVER"] = std::string("unix:") + runtime + "/pulse/native";
    options_.env["OMP_WAIT_POLICY"] = "passive";
    options_.dialog = "yes";
    // The first run creates the database the configuration goes into.
    auto created = invoke(profile_, {"check_first_launch"}, options_);
    ASSERT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile_, "localWhisper", "tiny");
  }

  // The start step on the test's own devices.
  std::string start_step(const std::string& ticket_json) const {
    return start_recording_step(ticket_json, json(devices_.microphone()).dump(), json(devices_.system()).dump());
  }

  UserProfile profile_;
  InvokeOptions options_;
  pelko::testing::TempDir dir_{"pelko-recording-start"};
  SoundDevices devices_{"pelko_inv"};
};

TEST_F(RecordingStartThroughPelkoInvoke, AConfirmedTicketStartsOnceAndEveryOtherTicketIsRefused) {
  const auto manifest = place_tiny_model(profile_, dir_.path());
  const std::string other_ticket = "\"6f1c2b9e-3d4a-4c5b-9e8f-0a1b2c3d4e5f\"";
  auto run = invoke(profile_,
                    {
                        "--whisper-manifest", manifest.string(),
                        // 0: missing (nothing authorised yet); 1: no ticket at all
                        start_step(other_ticket),
                        start_step(""),
                        // the start
                        "authorize_recording_start",
                        start_step("\"$authorize_recording_start\""),
                        "@wait recording-started 60",
                        "whisper_get_current_model",
                        // 2: the same ticket again
                        start_step("\"$authorize_recording_start\""),
                        // 3: expired
                        "authorize_recording_start",
                        "@advance-clock 60",
                        start_step("\"$authorize_recording_start\""),
                        // 4: mismatched, then 5: the right one, already used up by the attempt
                        "authorize_recording_start",
                        start_step(other_ticket),
                        start_step("\"$authorize_recording_start\""),
                        // 6: a valid ticket while the recording runs
                        "authorize_recording_start",
                        start_step("\"$authorize_recording_start\""),
                    },
                    options_);
  ASSERT_EQ(run.status, 0) << run.describe();

  auto error_of = [&](std::size_t nth) {
    const json* reply = run.reply("start_recording_with_devices_and_meeting", nth);
    EXPECT_TRUE(reply && reply->contains("error")) << "start #" << nth << "\n" << run.describe();
    return reply && reply->contains("error") ? reply->at("error").get<std::string>() : std::string();
  };
  EXPECT_EQ(error_of(0), kConsentRequired);
  EXPECT_NE(error_of(1).find("consent_ticket"), std::string::npos) << "refused by the command layer";
  const json* started = run.reply("start_recording_with_devices_and_meeting", 2);
  ASSERT_TRUE(started && started->contains("ok")) << run.describe();
  EXPECT_TRUE(started->at("ok").is_null());
  for (std::size_t nth : {3, 4, 5, 6}) EXPECT_EQ(error_of(nth), kConsentRequired) << "start #" << nth;
  EXPECT_EQ(error_of(7), "Recording already in progress");

  const auto events = run.events("recording-started");
  ASSERT_EQ(events.size(), 1u) << run.describe();
  EXPECT_EQ(events[0], started_payload("Recording started with custom devices and parallel processing", devices_.microphone(),
                                       devices_.system()));
  EXPECT_EQ(run.reply("whisper_get_current_model")->value("ok", json()), "tiny") << "the check loaded the model";
  EXPECT_TRUE(run.events("transcription-error").empty());
  EXPECT_NE(run.stderr_text.find("Recording start rejected by native consent gate: Expired"), std::string::npos);
  EXPECT_NE(run.stderr_text.find("Recording start rejected by native consent gate: Invalid"), std::string::npos);
  EXPECT_NE(run.stderr_text.find("Recording start rejected by native consent gate: Missing"), std::string::npos);

  // The meeting's folder with its metadata, below the managed recordings folder.
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(profile_.home())) {
    if (entry.path().filename() == "metadata.json" && entry.path().parent_path().filename().string().starts_with("Standup"))
      found = true;
  }
  EXPECT_TRUE(found) << "no Standup folder with metadata.json";
}

TEST_F(RecordingStartThroughPelkoInvoke, DefaultDevicesAndAModelThatIsNotThere) {
  // No model file yet: the start is refused with the check's text and the interface is told.
  auto refused = invoke(profile_, {"authorize_recording_start", start_recording_step("\"$authorize_recording_start\"", "null", "null")},
                        options_);
  ASSERT_EQ(refused.status, 0) << refused.describe();
  const std::string none = "No Whisper models are available. Please download a model to enable transcription.";
  EXPECT_EQ(refused.reply("start_recording_with_devices_and_meeting")->value("error", std::string()), none)
      << refused.describe();
  EXPECT_EQ(refused.events("transcription-error"),
            std::vector<json>{json({{"error", none},
                                    {"userMessage",
                                     "Recording cannot start: Transcription model is still downloading. Please wait for "
                                     "the download to complete."},
                                    {"actionable", false}})});
  EXPECT_TRUE(refused.events("recording-started").empty());

  // With the model, both names null: the system's default devices.
  const auto manifest = place_tiny_model(profile_, dir_.path());
  auto run = invoke(profile_,
                    {"--whisper-manifest", manifest.string(), "authorize_recording_start",
                     start_recording_step("\"$authorize_recording_start\"", "null", "null"), "@wait recording-started 60"},
                    options_);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.events("recording-started"),
            std::vector<json>{started_payload("Recording started successfully with parallel processing", "Default Microphone", "Default System Audio")})
      << run.describe();
}

}  // namespace
}  // namespace pelko::test
