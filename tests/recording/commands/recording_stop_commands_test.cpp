// A whole recording through pelko-invoke on the test sound server: speech
// played into the microphone stand-in and a tone into the speakers, a random-
// weight Whisper model as the configured model; start, pause, resume, stop,
// and the meeting saved with the stop's completion token.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/run.hpp"
#include "recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/pulse_module.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

double probed_duration(const fs::path& file) {
  auto out = process::run(process::Command("ffprobe").args(
      {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()}));
  return out && out->success() ? std::stod(out->stdout_data) : -1.0;
}

// Plays the tone into the speakers and the speech, over and over, into the
// microphone stand-in until destroyed.
class Players {
 public:
  Players(const fs::path& speech, const fs::path& tone) {
    tone_ = std::thread([tone] { (void)std::system(("paplay -d pelko_stop_speakers '" + tone.string() + "'").c_str()); });
    speech_ = std::thread([this, speech] {
      while (!done_) (void)std::system(("paplay -d pelko_stop_micsink '" + speech.string() + "'").c_str());
    });
  }
  ~Players() {
    done_ = true;
    speech_.join();
    tone_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread tone_, speech_;
};

TEST(RecordingStopThroughPelkoInvoke, StartPauseResumeStopAndTheMeetingIsSavedWithTheToken) {
  SoundDevices devices("pelko_stop");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  UserProfile profile;
  const InvokeOptions options = sound_server_options();
  auto created = invoke(profile, {"check_first_launch"}, options);
  ASSERT_EQ(created.status, 0) << created.describe();
  configure_transcription(profile, "localWhisper", "tiny");
  pelko::testing::TempDir dir("pelko-recording-stop");
  const auto manifest = place_tiny_model(profile, dir.path());
  const auto speech = dir.file("speech.wav"), tone = dir.file("tone.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() +
                         "' 'Good morning everyone, this is the weekly planning meeting.'").c_str()), 0);
  ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 '" + tone.string() + "' synth 75 sine 440 vol 0.3").c_str()), 0);

  const std::string save_path = (profile.app_data_dir() / "recording-2026-12-17T09-00-00.wav").string();
  const json segment = {{"id", "seg_0"},      {"text", "Good morning everyone"}, {"timestamp", "00:01"},
                        {"audio_start_time", 1.0}, {"audio_end_time", 2.5},       {"duration", 1.5}};
  InvokeRun run;
  {
    Players players(speech, tone);
    run = invoke(profile,
                 {
                     "--whisper-manifest", manifest.string(),
                     "authorize_recording_start",
                     start_recording_step("\"$authorize_recording_start\"", "\"pelko_stop_mic (input)\"",
                                          "\"pelko_stop_speakers (output)\""),
                     "@wait recording-started 60",
                     "@sleep 20000",
                     "pause_recording",
                     "@sleep 10000",
                     "get_recording_state",
                     "resume_recording",
                     "@sleep 35000",
                     "get_recording_state",
                     "stop_recording " + json{{"args", {{"save_path", save_path}}}}.dump(),
                     "stop_recording " + json{{"args", {{"save_path", save_path}}}}.dump(),
                     "@wait recording-stopped 600",
                     "api_save_transcript " + json{{"meetingTitle", "Standup"},
                                                   {"transcripts", json::array({segment})},
                                                   {"folderPath", "$recording-stopped.folder_path"},
                                                   {"completionToken", "$recording-stopped.completion_token"}}
                                                  .dump(),
                     "api_get_meeting_metadata {\"meetingId\": \"$api_save_transcript.meeting_id\"}",
                 },
                 options);
  }
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_TRUE(run.ok("pause_recording").is_null());
  EXPECT_TRUE(run.ok("resume_recording").is_null());
  EXPECT_TRUE(run.ok("get_recording_state", 0)["is_paused"].get<bool>());
  EXPECT_EQ(run.ok("stop_recording", 0), true);
  EXPECT_EQ(run.ok("stop_recording", 1), false) << "nothing records any more";

  // The recording's events in their order, the stages with their progress.
  std::vector<std::string> order;
  std::vector<int> progress;
  for (const auto& line : run.lines) {
    if (!line.contains("event")) continue;
    const std::string event = line["event"];
    if (event == "recording-shutdown-progress") {
      if (line["payload"].contains("detailed")) continue;
      progress.push_back(line["payload"]["progress"]);
    }
    if (event.starts_with("recording-")) order.push_back(event);
  }
  EXPECT_EQ(progress, (std::vector<int>{20, 40, 70, 90, 100}));
  EXPECT_EQ(order, (std::vector<std::string>{"recording-started", "recording-paused", "recording-resumed",
                                             "recording-shutdown-progress", "recording-shutdown-progress",
                                             "recording-shutdown-progress", "recording-shutdown-progress",
                                             "recording-saved", "recording-shutdown-progress", "recording-stopped"}))
      << run.describe();

  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  const fs::path folder = stopped[0]["folder_path"].get<std::string>();
  EXPECT_EQ(stopped[0]["meeting_name"], "Standup");

  // The folder: the audio without the pause, the completed metadata, the transcript file.
  std::ifstream metadata_file(folder / "metadata.json");
  const json metadata = json::parse(metadata_file, nullptr, false);
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_EQ(metadata["audio_file"], "audio.mp4");
  const double recorded = metadata["duration_seconds"].get<double>();
  const double before_stop = run.ok("get_recording_state", 1)["active_duration"].get<double>();
  EXPECT_NEAR(recorded, 55.0, 5.0) << "about 20 s before the pause and 35 s after it";
  EXPECT_GE(recorded, before_stop);
  // The test server's null sinks deliver less audio than the wall clock
  // measures while the machine is busy (parecord on such a sink alone gets
  // 28.5 s in 30 s; this recording lost 0.2 to 0.6 s of its 55 s), so the
  // bound is wide; audio kept through the 10 s pause or a lost 30 s
  // checkpoint is still far outside it.
  const double audio = probed_duration(folder / "audio.mp4");
  EXPECT_NEAR(audio, recorded, 0.06 * recorded) << "audio.mp4 " << audio << " s, recorded " << recorded << " s";
  std::ifstream transcripts_file(folder / "transcripts.json");
  const json transcripts = json::parse(transcripts_file, nullptr, false);
  ASSERT_TRUE(transcripts.is_object()) << "transcripts.json is valid JSON";
  EXPECT_TRUE(transcripts["segments"].is_array());
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));

  // The meeting is saved with the token, and bound to the folder.
  EXPECT_EQ(run.ok("api_save_transcript")["status"], "success") << run.describe();
  EXPECT_EQ(run.ok("api_get_meeting_metadata")["folder_path"], folder.string()) << run.describe();
  EXPECT_TRUE(fs::is_directory(profile.app_data_dir())) << "the save path's folder is the application's own";
}

}  // namespace
}  // namespace pelko::test
