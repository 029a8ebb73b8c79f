// A recorded meeting outlives every way its process can end, through
// pelko-invoke on the test sound server: killed (SIGKILL) while recording,
// during its stop, between its stop and its save; quit (SIGTERM) while
// recording; killed and then found with a damaged metadata.json; and
// recovered at the next start but killed again before the save. Each time the
// next start offers the recording once with its audio, and saving it as a
// meeting with the recovery's token links the folder and ends the offer.

#include <filesystem>
#include <fstream>
#include <optional>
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

// Runs pelko-invoke, waits until its recording has written two checkpoints
// (then creates $RUN/go, which the steps may wait for), waits for a line of
// its output matching $PATTERN when one is set, and sends it $SIGNAL.
constexpr const char* kEndThrough =
    "out=\"$RUN/out\"\n"
    "\"$@\" > \"$out\" & pid=$!\n"
    "alive() { kill -0 $pid 2>/dev/null; }\n"
    "if [ -n \"$CHECKPOINTS\" ]; then\n"
    "  until find \"$HOME\" -path '*/.checkpoints/audio_chunk_001.mp4' 2>/dev/null | grep -q . || ! alive; do\n"
    "    sleep 0.05; done\n"
    "fi\n"
    "touch \"$RUN/go\"\n"
    "if [ -n \"$PATTERN\" ]; then until grep -q \"$PATTERN\" \"$out\" || ! alive; do sleep 0.02; done; fi\n"
    "kill -\"$SIGNAL\" $pid; wait $pid; status=$?\n"
    "cat \"$out\"; exit $status\n";

struct EndCase {
  std::string name;
  std::string signal;   // how the first run ends
  std::string pattern;  // the output line it ends at; empty: as soon as two checkpoints are written
  bool stops = false;   // the first run stops its recording
  bool damage_metadata = false;
  bool recover_then_kill = false;  // the next start recovers it and is killed before the save
};

// Test names show the case, not its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RecordingEnd : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.loaded()) << "run inside scripts/with-test-services";
    auto created = invoke(profile_, {"check_first_launch"}, options_);
    ASSERT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile_, "localWhisper", "tiny");
    manifest_ = place_tiny_model(profile_, dir_.path());
  }

  // A run that ends by `signal` once `pattern` was printed (after the
  // recording's first checkpoints when `checkpoints`).
  InvokeRun run_ended(const std::vector<std::string>& steps, const std::string& signal, const std::string& pattern,
                      bool checkpoints, const std::string& name) {
    const fs::path run = dir_.path() / name;
    fs::create_directories(run);
    InvokeOptions ending = options_;
    ending.through = {"sh", "-c", kEndThrough, "sh"};
    ending.env["RUN"] = run.string();
    ending.env["SIGNAL"] = signal;
    ending.env["PATTERN"] = pattern;
    ending.env["CHECKPOINTS"] = checkpoints ? "1" : "";
    return invoke(profile_, steps, ending);
  }

  std::vector<fs::path> recording_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(profile_.home(), ec); !ec && it != fs::end(it); it.increment(ec))
      if (it->path().filename() == "metadata.json") out.push_back(it->path().parent_path());
    return out;
  }

  SoundDevices devices_{"pelko_end"};
  UserProfile profile_;
  InvokeOptions options_ = sound_server_options();
  pelko::testing::TempDir dir_{"pelko-recording-end"};
  fs::path manifest_;
};

TEST_P(RecordingEnd, TheNextStartOffersTheRecordingOnceWithItsAudioAndItsSaveEndsTheOffer) {
  const EndCase& c = GetParam();
  std::vector<std::string> steps = {"--whisper-manifest", manifest_.string(), "--checkpoint-interval-ms", "1000",
                                    "authorize_recording_start",
                                    start_recording_step("\"$authorize_recording_start\"",
                                                         json(devices_.microphone()).dump(),
                                                         json(devices_.system()).dump()),
                                    "@wait recording-started 60"};
  if (c.stops) {
    steps.insert(steps.end(), {"@wait-file 300 " + (dir_.path() / "first" / "go").string(),
                               "stop_recording {\"args\": {\"save_path\": \"\"}}", "@wait recording-stopped 300"});
  }
  steps.push_back("@sleep 600000");
  const auto first = run_ended(steps, c.signal, c.pattern, true, "first");
  ASSERT_NE(first.status, 0) << first.describe();
  ASSERT_FALSE(first.events("recording-started").empty()) << first.describe();
  if (c.stops && c.pattern.find("recording-stopped") != std::string::npos) {
    ASSERT_EQ(first.events("recording-stopped").size(), 1u) << first.describe();
  }

  const auto folders = recording_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  if (c.damage_metadata) std::ofstream(folder / "metadata.json", std::ios::trunc) << "{\"version\": \"1.0\", \"sta";

  if (c.recover_then_kill) {
    const auto recovered = run_ended(
        {"@wait unfinished-recordings-finished 300", "api_get_interrupted_recordings",
         "api_recover_interrupted_recording {\"folderPath\": \"$api_get_interrupted_recordings.0.folderPath\"}",
         "@sleep 600000"},
        "KILL", "\"command\":\"api_recover_interrupted_recording\"", false, "recovered");
    ASSERT_NE(recovered.status, 0) << recovered.describe();
    ASSERT_TRUE(recovered.ok("api_recover_interrupted_recording")["completionToken"].is_string())
        << recovered.describe();
  }

  const auto next = invoke(profile_,
                           {"@wait unfinished-recordings-finished 300", "api_get_interrupted_recordings",
                            "api_recover_interrupted_recording {\"folderPath\": \"$api_get_interrupted_recordings.0.folderPath\"}",
                            "api_save_transcript " + json{{"meetingTitle", "Standup"},
                                                          {"transcripts", json::array()},
                                                          {"completionToken",
                                                           "$api_recover_interrupted_recording.completionToken"}}
                                                         .dump(),
                            "api_get_meeting_metadata {\"meetingId\": \"$api_save_transcript.meeting_id\"}",
                            "api_get_interrupted_recordings"},
                           options_);
  ASSERT_EQ(next.status, 0) << next.describe();
  const json listed = next.ok("api_get_interrupted_recordings", 0);
  ASSERT_EQ(listed.size(), 1u) << next.describe();
  EXPECT_EQ(listed[0]["folderPath"], folder.string());
  EXPECT_EQ(listed[0]["meetingName"], "Standup");
  EXPECT_TRUE(listed[0]["hasAudio"].get<bool>()) << next.describe();
  EXPECT_FALSE(listed[0]["audioPending"].get<bool>());
  EXPECT_TRUE(listed[0].contains("transcripts"));
  EXPECT_GE(probed_duration(folder / "audio.mp4"), 1.9) << "both checkpoints written before the end are kept";

  EXPECT_EQ(next.ok("api_save_transcript")["status"], "success") << next.describe();
  EXPECT_EQ(next.ok("api_get_meeting_metadata")["folder_path"], folder.string()) << next.describe();
  EXPECT_EQ(next.ok("api_get_interrupted_recordings", 1), json::array()) << "offered once";
  std::ifstream metadata(folder / "metadata.json");
  EXPECT_EQ(json::parse(metadata, nullptr, false)["meeting_id"], next.ok("api_save_transcript")["meeting_id"]);
  if (c.damage_metadata) {
    EXPECT_TRUE(fs::exists(folder / "metadata.json.damaged"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RecordingEnd,
    ::testing::Values(EndCase{.name = "KilledWhileRecording", .signal = "KILL", .pattern = ""},
                      EndCase{.name = "QuitWhileRecording", .signal = "TERM", .pattern = ""},
                      EndCase{.name = "KilledDuringTheStop",
                              .signal = "KILL",
                              .pattern = "recording-shutdown-progress",
                              .stops = true},
                      EndCase{.name = "KilledBetweenTheStopAndTheSave",
                              .signal = "KILL",
                              .pattern = "\"event\":\"recording-stopped\"",
                              .stops = true},
                      EndCase{.name = "KilledThenMetadataDamaged", .signal = "KILL", .pattern = "", .damage_metadata = true},
                      EndCase{.name = "RecoveredThenKilledBeforeTheSave",
                              .signal = "KILL",
                              .pattern = "",
                              .recover_then_kill = true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pelko::test
