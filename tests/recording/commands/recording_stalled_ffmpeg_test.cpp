// An FFmpeg that stops working, through pelko-invoke on the test sound
// server, with a stand-in FFmpeg beside a copy of pelko-invoke that holds its
// first run until the test lets it go on (then runs the real FFmpeg):
//   - a recording's stuck checkpoint encode is told to the user while it is
//     still stuck, not only once its time limit kills it, and the encode that
//     goes on afterwards saves all of the audio;
//   - listing interrupted recordings at the next start answers while the
//     start's join of their audio is stuck, says that the audio is still
//     being joined, and the join then finishes.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/run.hpp"
#include "recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "support/probed_duration.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using pelko::testing::probed_duration;

// The first run holds until $RUN/release exists, then notes that it went on
// (it was not killed meanwhile) and runs the real FFmpeg like every other run.
// The start's trial encode (into a folder of its own) is not held: the held
// run is the recording's.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "case \"$*\" in *pelko-ffmpeg-trial-*) exec /usr/bin/ffmpeg \"$@\" ;; esac\n"
    "if mkdir \"$RUN/held\" 2>/dev/null; then\n"
    "  while [ ! -e \"$RUN/release\" ]; do sleep 0.05; done\n"
    "  touch \"$RUN/held-run-went-on\"\n"
    "fi\n"
    "exec /usr/bin/ffmpeg \"$@\"\n";

// Runs the copy of pelko-invoke beside the stand-in and releases the held
// FFmpeg run once the output has a line matching $RELEASE_AT.
constexpr const char* kThrough =
    "cp \"$1\" \"$BIN/pelko-invoke\" && shift\n"
    "out=\"$RUN/out\"\n"
    "\"$BIN/pelko-invoke\" \"$@\" > \"$out\" & pid=$!\n"
    "until grep -q \"$RELEASE_AT\" \"$out\" || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done\n"
    "touch \"$RUN/release\"\n"
    "wait $pid; status=$?\n"
    "cat \"$out\"; exit $status\n";

class StalledFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.loaded()) << "run inside scripts/with-test-services";
    auto created = invoke(profile_, {"check_first_launch"}, options_);
    ASSERT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile_, "localWhisper", "tiny");
    manifest_ = place_tiny_model(profile_, dir_.path());
    fs::create_directories(bin_);
    fs::create_directories(run_);
    std::ofstream(bin_ / "ffmpeg") << kStandIn;
    fs::permissions(bin_ / "ffmpeg", fs::perms::owner_all);
  }
  InvokeRun run_held(const std::vector<std::string>& steps, const std::string& release_at) {
    InvokeOptions held = options_;
    held.through = {"sh", "-c", kThrough, "sh"};
    held.env["BIN"] = bin_.string();
    held.env["RUN"] = run_.string();
    held.env["RELEASE_AT"] = release_at;
    return invoke(profile_, steps, held);
  }

  SoundDevices devices_{"pelko_stalled"};
  UserProfile profile_;
  InvokeOptions options_ = sound_server_options();
  pelko::testing::TempDir dir_{"pelko-stalled-ffmpeg"};
  fs::path bin_ = dir_.path() / "bin";
  fs::path run_ = dir_.path() / "run";
  fs::path manifest_;
};

TEST_F(StalledFfmpeg, AStuckEncodeIsToldWhileItIsStuckAndTheAudioIsStillSaved) {
  const auto run = run_held(
      {"--whisper-manifest", manifest_.string(), "--checkpoint-interval-ms", "1000", "authorize_recording_start",
       start_recording_step("\"$authorize_recording_start\"", json(devices_.microphone()).dump(),
                            json(devices_.system()).dump()),
       "@wait recording-started 60", "@wait recording-error 300",
       "@wait-file 300 " + (run_ / "held-run-went-on").string(), "stop_recording {\"args\": {\"save_path\": \"\"}}",
       "@wait recording-stopped 300"},
      "\"event\":\"recording-error\"");
  ASSERT_EQ(run.status, 0) << "the held encode went on: the warning came before its limit killed it\n"
                           << run.describe();
  EXPECT_EQ(run.events("recording-error"), std::vector<json>{json("FFmpeg stopped responding: audio is not being saved")})
      << run.describe();
  EXPECT_EQ(run.ok("stop_recording"), true) << run.describe();
  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0]["audio_problem"].is_null()) << stopped[0].dump();
  const fs::path folder = stopped[0]["folder_path"].get<std::string>();
  EXPECT_GE(probed_duration(folder / "audio.mp4"), 1.9);
}

TEST_F(StalledFfmpeg, ListingInterruptedRecordingsAnswersWhileTheirJoinIsStuck) {
  // A recording whose save was cut short: raw audio and "failed".
  const auto preferences = invoke(profile_, {"get_recording_preferences"}, options_);
  ASSERT_EQ(preferences.status, 0) << preferences.describe();
  const fs::path folder = fs::path(preferences.ok("get_recording_preferences")["save_folder"].get<std::string>()) /
                          "workspace-6c6f63616c" / "Standup_2026-12-18_09-30";
  fs::create_directories(folder / ".checkpoints");
  std::ofstream(folder / "metadata.json") << json{{"version", "1.0"},
                                                  {"workspace_id", "local"},
                                                  {"meeting_id", nullptr},
                                                  {"meeting_name", "Standup"},
                                                  {"created_at", "2026-12-18T09:30:00+00:00"},
                                                  {"completed_at", nullptr},
                                                  {"duration_seconds", nullptr},
                                                  {"devices", {{"microphone", nullptr}, {"system_audio", nullptr}}},
                                                  {"audio_file", ""},
                                                  {"transcript_file", "transcripts.json"},
                                                  {"sample_rate", 48000},
                                                  {"status", "failed"}}
                                                     .dump(2);
  {
    std::vector<float> samples(48000 * 3, 0.1f);
    std::ofstream(folder / ".checkpoints" / "pending.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  }

  const auto run = run_held({"@wait-file 300 " + (run_ / "held").string(), "api_get_interrupted_recordings",
                             "@wait unfinished-recordings-finished 300", "api_get_interrupted_recordings"},
                            "\"command\":\"api_get_interrupted_recordings\"");
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_TRUE(fs::exists(run_ / "held-run-went-on")) << "the list came while the join was held, not after its limit";
  const json while_held = run.ok("api_get_interrupted_recordings", 0);
  ASSERT_EQ(while_held.size(), 1u) << run.describe();
  EXPECT_EQ(while_held[0]["folderPath"], folder.string());
  EXPECT_FALSE(while_held[0]["hasAudio"].get<bool>());
  EXPECT_TRUE(while_held[0]["audioPending"].get<bool>()) << "it says the audio is still being joined";

  const json joined = run.ok("api_get_interrupted_recordings", 1);
  ASSERT_EQ(joined.size(), 1u) << run.describe();
  EXPECT_TRUE(joined[0]["hasAudio"].get<bool>());
  EXPECT_FALSE(joined[0]["audioPending"].get<bool>());
  EXPECT_NEAR(probed_duration(folder / "audio.mp4"), 3.0, 0.1);
  std::ifstream metadata(folder / "metadata.json");
  EXPECT_EQ(json::parse(metadata, nullptr, false)["status"], "completed");
}

}  // namespace
}  // namespace pelko::test
