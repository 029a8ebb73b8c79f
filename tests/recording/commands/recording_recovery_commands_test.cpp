// Recordings that do not end well, through pelko-invoke on the test sound
// server: one killed with SIGKILL half-way, which the next start lists as
// interrupted with its audio joined and saves as a meeting with a completion
// token; and one whose FFmpeg (a stand-in beside a copy of pelko-invoke)
// fails from the first checkpoint, which the interface hears of at once and
// whose stop says what became of the audio.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

class RecordingRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.loaded()) << "run inside scripts/with-test-services";
    auto created = invoke(profile_, {"check_first_launch"}, options_);
    ASSERT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile_, "localWhisper", "tiny");
    manifest_ = place_tiny_model(profile_, dir_.path());
  }
  std::vector<std::string> start_steps() const {
    return {"--whisper-manifest", manifest_.string(), "authorize_recording_start",
            start_recording_step("\"$authorize_recording_start\"", json(devices_.microphone()).dump(),
                                 json(devices_.system()).dump()),
            "@wait recording-started 60"};
  }

  SoundDevices devices_{"pelko_recovery"};
  UserProfile profile_;
  InvokeOptions options_ = sound_server_options();
  pelko::testing::TempDir dir_{"pelko-recording-recovery"};
  fs::path manifest_;
};

TEST_F(RecordingRecovery, ARecordingKilledHalfWayIsListedAtTheNextStartWithItsAudioAndSavedWithAToken) {
  // Killed 45 s after its folder appeared, without a chance to stop.
  InvokeOptions killing = options_;
  killing.through = {"sh", "-c",
                     "\"$@\" & pid=$!\n"
                     "until find \"$HOME\" -name metadata.json 2>/dev/null | grep -q .; do sleep 0.1; done\n"
                     "sleep 45; kill -9 $pid; wait $pid",
                     "sh"};
  auto steps = start_steps();
  steps.push_back("@sleep 600000");
  const auto killed = invoke(profile_, steps, killing);
  ASSERT_NE(killed.status, 0) << killed.describe();
  ASSERT_FALSE(killed.events("recording-started").empty()) << killed.describe();

  const auto next = invoke(profile_,
                           {"@wait unfinished-recordings-finished 300", "api_get_interrupted_recordings",
                            "api_recover_interrupted_recording {\"folderPath\": \"$api_get_interrupted_recordings.0.folderPath\"}",
                            "api_save_transcript " + json{{"meetingTitle", "Standup"},
                                                          {"transcripts", json::array()},
                                                          {"folderPath", "$api_recover_interrupted_recording.folderPath"},
                                                          {"completionToken",
                                                           "$api_recover_interrupted_recording.completionToken"}}
                                                         .dump(),
                            "api_get_meeting_metadata {\"meetingId\": \"$api_save_transcript.meeting_id\"}",
                            "api_get_interrupted_recordings"},
                           options_);
  ASSERT_EQ(next.status, 0) << next.describe();
  const json listed = next.ok("api_get_interrupted_recordings", 0);
  ASSERT_EQ(listed.size(), 1u) << next.describe();
  EXPECT_EQ(listed[0]["meetingName"], "Standup");
  EXPECT_TRUE(listed[0]["hasAudio"].get<bool>());
  EXPECT_TRUE(listed[0].contains("transcripts"));
  const fs::path folder = listed[0]["folderPath"].get<std::string>();
  EXPECT_GE(probed_duration(folder / "audio.mp4"), 29.0) << "the checkpoint before the kill is in audio.mp4";

  EXPECT_EQ(next.ok("api_save_transcript")["status"], "success") << next.describe();
  EXPECT_EQ(next.ok("api_get_meeting_metadata")["folder_path"], folder.string()) << next.describe();
  EXPECT_EQ(next.ok("api_get_interrupted_recordings", 1), json::array()) << "offered once";
}

TEST_F(RecordingRecovery, WithFfmpegFailingTheInterfaceHearsOfItAndTheStopSaysTheAudioWasNotSaved) {
  // pelko-invoke runs the FFmpeg beside itself: a copy of it beside one that
  // fails once the recording runs (the start's trial encode, into a folder of
  // its own, still works: FFmpeg broke after the start).
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  // It fails once it has taken some audio, as FFmpeg does when its output cannot be written.
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *pelko-ffmpeg-trial-*) exec /usr/bin/ffmpeg \"$@\" ;; esac\n"
                                   "head -c 100000 > /dev/null; echo 'stand-in failure' >&2; exit 1\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  InvokeOptions copied = options_;
  copied.through = {"sh", "-c", "cp \"$0\" \"$BIN/pelko-invoke\" && exec \"$BIN/pelko-invoke\" \"$@\""};
  copied.env["BIN"] = bin.string();
  auto steps = start_steps();
  steps.insert(steps.end(), {"@sleep 40000", "stop_recording {\"args\": {\"save_path\": \"\"}}",
                             "@wait recording-stopped 300"});
  const auto run = invoke(profile_, steps, copied);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.events("recording-error"), std::vector<json>{json("FFmpeg failed: audio is not being saved")})
      << run.describe();
  const json answer = run.ok("stop_recording");
  EXPECT_EQ(answer["stopped"], true) << run.describe();
  const std::string reply = answer["audio_problem"].is_string() ? answer["audio_problem"].get<std::string>() : "";
  EXPECT_EQ(reply,
            "Recording stopped, but its audio could not be saved (FFmpeg failed): it is kept in the recording's "
            "folder and saved at the next start")
      << run.describe();
  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["audio_problem"], reply);
  const fs::path folder = stopped[0]["folder_path"].get<std::string>();
  std::ifstream metadata_file(folder / "metadata.json");
  EXPECT_EQ(json::parse(metadata_file, nullptr, false)["status"], "not_joined");
  EXPECT_GE(fs::file_size(folder / ".checkpoints" / "pending.raw"), 35u * 48000 * sizeof(float))
      << "the raw audio waits for a working FFmpeg";

  // With the real FFmpeg again, the next start joins it (in the background)
  // and offers it: its meeting was never saved.
  const auto next = invoke(profile_, {"@wait unfinished-recordings-finished 300", "api_get_interrupted_recordings"},
                           options_);
  ASSERT_EQ(next.status, 0) << next.describe();
  std::ifstream joined_metadata(folder / "metadata.json");
  EXPECT_EQ(json::parse(joined_metadata, nullptr, false)["status"], "completed");
  EXPECT_GE(probed_duration(folder / "audio.mp4"), 35.0);
  const json listed = next.ok("api_get_interrupted_recordings");
  ASSERT_EQ(listed.size(), 1u) << next.describe();
  EXPECT_EQ(listed[0]["folderPath"], folder.string());
  EXPECT_TRUE(listed[0]["hasAudio"].get<bool>());
}

// A folder left as an interrupted recording: its metadata.json (with the
// meeting id of a saved one, if any), its audio and its transcript.
void place_recording(const fs::path& folder, const std::string& name, const std::optional<std::string>& meeting_id) {
  fs::create_directories(folder);
  json metadata = {{"version", "1.0"},
                   {"workspace_id", "local"},
                   {"meeting_id", meeting_id ? json(*meeting_id) : json(nullptr)},
                   {"meeting_name", name},
                   {"created_at", "2025-03-04T09:15:27.482113900+00:00"},
                   {"completed_at", "2025-03-04T09:45:27.482113900+00:00"},
                   {"duration_seconds", 1800.0},
                   {"devices", {{"microphone", "Built-in Microphone"}, {"system_audio", nullptr}}},
                   {"audio_file", "audio.mp4"},
                   {"transcript_file", "transcripts.json"},
                   {"sample_rate", 48000},
                   {"status", "completed"}};
  std::ofstream(folder / "metadata.json") << metadata.dump(2);
  std::ofstream(folder / "audio.mp4", std::ios::binary) << std::string(4096, '\x01');
  std::ofstream(folder / "transcripts.json") << R"({"version":"1.0","segments":[],"last_updated":"2025-03-04T09:45:27Z","total_segments":0})";
}

// The recovery dialog's Delete for a recording only the back end knows: its
// audio, transcript and metadata go (a file of the user's own stays), and it
// is offered neither now nor at the next start. What the listing does not
// offer (a saved meeting's folder, one outside the recordings) is refused and
// keeps every file.
TEST(InterruptedRecordingDeletion, DeletesAnOfferedRecordingForGoodAndRefusesEverythingElse) {
  UserProfile profile;
  const fs::path workspace = profile.home() / "Music" / "pelko-recordings" / "workspace-6c6f63616c";
  const fs::path plain = workspace / "Standup", with_notes = workspace / "Planning", saved = workspace / "Review";
  place_recording(plain, "Standup", std::nullopt);
  place_recording(with_notes, "Planning", std::nullopt);
  std::ofstream(with_notes / "my notes.txt") << "the user's own";
  place_recording(saved, "Review", "meeting-saved-elsewhere");
  pelko::testing::TempDir outside_dir("pelko-not-a-recording");
  const fs::path outside = outside_dir.path() / "Elsewhere";
  place_recording(outside, "Elsewhere", std::nullopt);

  const auto remove = [](const fs::path& folder) {
    return "api_delete_interrupted_recording " + json{{"folderPath", folder.string()}}.dump();
  };
  const auto run = invoke(profile, {"check_first_launch", "api_get_interrupted_recordings", remove(plain),
                                    remove(with_notes), remove(saved), remove(outside), remove(plain),
                                    "api_get_interrupted_recordings"});
  ASSERT_EQ(run.status, 0) << run.describe();
  const json offered = run.ok("api_get_interrupted_recordings", 0);
  ASSERT_EQ(offered.size(), 2u) << offered.dump();

  const json deleted = run.ok("api_delete_interrupted_recording", 0);
  EXPECT_EQ(deleted["folderPath"], fs::canonical(workspace).string() + "/Standup") << deleted.dump();
  EXPECT_EQ(deleted["filesRemoved"], 3) << deleted.dump();
  EXPECT_EQ(deleted["retainedEntries"], 0) << deleted.dump();
  EXPECT_FALSE(fs::exists(plain)) << "nothing was left, so the folder went too";

  const json kept_notes = run.ok("api_delete_interrupted_recording", 1);
  EXPECT_EQ(kept_notes["retainedEntries"], 1) << kept_notes.dump();
  EXPECT_TRUE(fs::exists(with_notes / "my notes.txt"));
  for (const char* gone : {"metadata.json", "audio.mp4", "transcripts.json"}) EXPECT_FALSE(fs::exists(with_notes / gone));

  EXPECT_EQ(run.error("api_delete_interrupted_recording", 2),
            "not an interrupted recording: " + fs::canonical(saved).string());
  EXPECT_NE(run.error("api_delete_interrupted_recording", 3), "");
  EXPECT_NE(run.error("api_delete_interrupted_recording", 4), "") << "a recording is deleted once";
  for (const fs::path& kept : {saved, outside})
    for (const char* file : {"metadata.json", "audio.mp4", "transcripts.json"})
      EXPECT_TRUE(fs::exists(kept / file)) << kept / file;

  EXPECT_EQ(run.ok("api_get_interrupted_recordings", 1), json::array());
  const auto next = invoke(profile, {"@wait unfinished-recordings-finished 120", "api_get_interrupted_recordings"});
  ASSERT_EQ(next.status, 0) << next.describe();
  EXPECT_EQ(next.ok("api_get_interrupted_recordings"), json::array()) << "not offered again at the next start";
}

}  // namespace
}  // namespace pelko::test
