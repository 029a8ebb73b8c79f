// A whole recording through pelko-invoke on the test sound server: speech
// played into the microphone stand-in and a tone into the speakers, a random-
// weight Whisper model as the configured model; start, pause, resume, stop,
// and the meeting saved with the stop's completion token. The checkpoints
// hold 2 s of audio instead of 30 s, so that a recording of seconds is
// written, joined and checked as one of minutes would be.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/process/run.hpp"
#include "recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/pulse_module.hpp"
#include "support/temp_dir.hpp"
#include "support/probed_duration.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using pelko::testing::probed_duration;

// Plays the tone into the speakers and the speech, over and over, into the
// microphone stand-in until destroyed.
class Players {
 public:
  Players(const SoundDevices& devices, const fs::path& speech, const fs::path& tone) {
    tone_ = std::thread([tone, sink = devices.speakers_sink()] {
      (void)std::system(("paplay -d " + sink + " '" + tone.string() + "'").c_str());
    });
    speech_ = std::thread([this, speech, sink = devices.microphone_sink()] {
      while (!done_) (void)std::system(("paplay -d " + sink + " '" + speech.string() + "'").c_str());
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
  ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 '" + tone.string() + "' synth 20 sine 440 vol 0.3").c_str()), 0);

  const std::string save_path = (profile.app_data_dir() / "recording-2026-12-17T09-00-00.wav").string();
  const json segment = {{"id", "seg_0"},      {"text", "Good morning everyone"}, {"timestamp", "00:01"},
                        {"audio_start_time", 1.0}, {"audio_end_time", 2.5},       {"duration", 1.5}};
  InvokeRun run;
  {
    Players players(devices, speech, tone);
    run = invoke(profile,
                 {
                     "--whisper-manifest", manifest.string(),
                     "--checkpoint-interval-ms", "2000",
                     "authorize_recording_start",
                     start_recording_step("\"$authorize_recording_start\"", json(devices.microphone()).dump(),
                                          json(devices.system()).dump()),
                     "@wait recording-started 60",
                     "@sleep 3000",
                     "pause_recording",
                     "@sleep 5000",
                     "get_recording_state",
                     "resume_recording",
                     "@sleep 4000",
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
  // The recording's time counts the pause apart from the active time.
  const json after_resume = run.ok("get_recording_state", 1);
  EXPECT_GT(after_resume["total_pause_duration"].get<double>(), 0.0) << after_resume.dump();
  EXPECT_LT(after_resume["active_duration"].get<double>(), after_resume["recording_duration"].get<double>())
      << after_resume.dump();
  const double recorded = metadata["duration_seconds"].get<double>();
  EXPECT_GE(recorded, after_resume["active_duration"].get<double>());
  // Several checkpoints were written, the first at 2 s of audio, the next
  // across the pause, and audio.mp4 joins every one of them.
  std::smatch merged;
  ASSERT_TRUE(std::regex_search(run.stderr_text, merged, std::regex("Merging (\\d+) checkpoints"))) << run.describe();
  EXPECT_GE(std::stoi(merged[1]), 3) << run.describe();
  double checkpointed = 0.0;
  const std::regex saved("Saved checkpoint \\d+: ([0-9.]+)s of audio");
  for (std::sregex_iterator it(run.stderr_text.begin(), run.stderr_text.end(), saved), end; it != end; ++it)
    checkpointed += std::stod((*it)[1]);
  const double audio = probed_duration(folder / "audio.mp4");
  EXPECT_NEAR(audio, checkpointed, 0.25) << "a checkpoint is missing from audio.mp4";
  // audio.mp4 holds the active time, not the 5 s pause. (The test server's
  // null sinks deliver less audio than the clock measures while the machine
  // is busy, so the file may fall short of the recorded time, never exceed it.)
  EXPECT_LT(audio, recorded + 1.0) << "audio.mp4 " << audio << " s, recorded " << recorded << " s";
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

// A continuous tone in both devices, recorded for a few seconds: audio.mp4
// lasts as long as the recording ran. The test server's sinks render their
// audio ahead, so a stream opened on a monitor source hears nothing for up to
// two seconds; and a device hands over its last audio a period after the stop
// asks for it. Neither may shorten the recording.
TEST(RecordingStopThroughPelkoInvoke, ARecordingOfAToneLastsAsLongAsItRan) {
  SoundDevices devices("pelko_len");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  UserProfile profile;
  const InvokeOptions options = sound_server_options();
  auto created = invoke(profile, {"check_first_launch"}, options);
  ASSERT_EQ(created.status, 0) << created.describe();
  configure_transcription(profile, "localWhisper", "tiny");
  pelko::testing::TempDir dir("pelko-recording-length");
  const auto manifest = place_tiny_model(profile, dir.path());
  const auto tone = dir.file("tone.wav");
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 '" + tone.string() + "' synth 300 sine 440 vol 0.3").c_str()), 0);
  auto play = [&](const std::string& sink) {
    auto child = process::Child::spawn(process::Command("paplay").args({"-d", sink, tone.string()}));
    EXPECT_TRUE(child) << child.error().long_form();
    return child;
  };
  auto speakers = play(devices.speakers_sink());
  auto microphone = play(devices.microphone_sink());
  ASSERT_TRUE(speakers && microphone);

  for (const int seconds : {2, 5}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    const std::string save_path = (profile.app_data_dir() / "recording.wav").string();
    const InvokeRun run = invoke(profile,
                                 {
                                     "--whisper-manifest", manifest.string(),
                                     "authorize_recording_start",
                                     start_recording_step("\"$authorize_recording_start\"",
                                                          json(devices.microphone()).dump(),
                                                          json(devices.system()).dump()),
                                     "@wait recording-started 60",
                                     "@sleep " + std::to_string(seconds * 1000),
                                     "stop_recording " + json{{"args", {{"save_path", save_path}}}}.dump(),
                                     "@wait recording-stopped 600",
                                 },
                                 options);
    ASSERT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.ok("stop_recording"), true) << run.describe();
    const auto stopped = run.events("recording-stopped");
    ASSERT_EQ(stopped.size(), 1u) << run.describe();
    const fs::path folder = stopped[0]["folder_path"].get<std::string>();
    std::ifstream metadata_file(folder / "metadata.json");
    const json metadata = json::parse(metadata_file, nullptr, false);
    ASSERT_TRUE(metadata.is_object()) << run.describe();
    const double recorded = metadata["duration_seconds"].get<double>();
    EXPECT_GE(recorded, seconds);
    // Within a fifth of a second: the encoder's last frame, and a period when
    // the server hands the first two over at once, so that the first audio
    // seems a period later than it was.
    EXPECT_NEAR(probed_duration(folder / "audio.mp4"), recorded, 0.2) << run.describe();
  }
}

// An FFmpeg that fails every encode and join of the recording once it has
// taken some audio, as FFmpeg does when its output cannot be written (and
// answers -version, and the start's trial encode into a folder of its own, as
// the real one does).
constexpr const char* kFailingFfmpeg =
    "#!/bin/sh\n"
    "case \" $* \" in *\" -version \"*) exec /usr/bin/ffmpeg -version;; esac\n"
    "case \"$*\" in *pelko-ffmpeg-trial-*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
    "head -c 100000 > /dev/null; echo 'stand-in failure' >&2; exit 1\n";

// A recording whose audio could not be saved has still stopped: the stop
// answers that, with what was lost, its meeting is saved with the token, and
// once the save is acknowledged the next recording starts.
TEST(RecordingStopThroughPelkoInvoke, AStopThatLostItsAudioStoppedItsMeetingIsSavedAndTheNextRecordingStarts) {
  SoundDevices devices("pelko_lossy");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  UserProfile profile;
  const InvokeOptions options = sound_server_options();
  auto created = invoke(profile, {"check_first_launch"}, options);
  ASSERT_EQ(created.status, 0) << created.describe();
  configure_transcription(profile, "localWhisper", "tiny");
  pelko::testing::TempDir dir("pelko-recording-lossy-stop");
  const auto manifest = place_tiny_model(profile, dir.path());
  const fs::path ffmpeg = dir.file("ffmpeg");
  std::ofstream(ffmpeg) << kFailingFfmpeg;
  fs::permissions(ffmpeg, fs::perms::owner_all);

  const json segment = {{"id", "seg_0"},      {"text", "Good morning everyone"}, {"timestamp", "00:01"},
                        {"audio_start_time", 1.0}, {"audio_end_time", 2.5},       {"duration", 1.5}};
  const std::string start = start_recording_step("\"$authorize_recording_start\"", json(devices.microphone()).dump(),
                                                 json(devices.system()).dump());
  const std::string stop = "stop_recording " + json{{"args", {{"save_path", ""}}}}.dump();
  const InvokeRun run = invoke(
      profile,
      {
          "--whisper-manifest", manifest.string(),
          "--checkpoint-interval-ms", "1000",
          "--ffmpeg", ffmpeg.string(),
          "authorize_recording_start", start,
          "@wait recording-started 60",
          "@wait recording-error 120",
          stop,
          "@wait recording-stopped 600",
          "api_save_transcript " + json{{"meetingTitle", "Standup"},
                                        {"transcripts", json::array({segment})},
                                        {"folderPath", "$recording-stopped.folder_path"},
                                        {"completionToken", "$recording-stopped.completion_token"}}
                                       .dump(),
          "api_get_meeting {\"meetingId\": \"$api_save_transcript.meeting_id\"}",
          "api_get_meeting_metadata {\"meetingId\": \"$api_save_transcript.meeting_id\"}",
          "api_acknowledge_recording_post_processing {\"completionToken\": \"$recording-stopped.completion_token\"}",
          "authorize_recording_start", start,
          "@wait recording-started 60",
          stop,
          "@wait recording-stopped 600",
      },
      options);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.events("recording-error").front(), "FFmpeg failed: audio is not being saved") << run.describe();

  // Stopped, with what was lost; the same words as the stop's event.
  const json* reply = run.reply("stop_recording", 0);
  ASSERT_NE(reply, nullptr) << run.describe();
  ASSERT_TRUE(reply->contains("ok")) << "the recording stopped, yet the stop answered an error: " << reply->dump();
  const json stopped = (*reply)["ok"];
  const auto events = run.events("recording-stopped");
  ASSERT_EQ(events.size(), 2u) << run.describe();
  EXPECT_EQ(stopped, (json{{"stopped", true},
                           {"audio_problem",
                            "Recording stopped, but its audio could not be saved (FFmpeg failed): it is kept in the "
                            "recording's folder and saved at the next start"},
                           {"audio_lost_seconds", 0.0}}));
  EXPECT_EQ(events[0]["audio_problem"], stopped["audio_problem"]);
  const fs::path folder = events[0]["folder_path"].get<std::string>();
  EXPECT_GT(fs::file_size(folder / ".checkpoints" / "pending.raw"), 0u) << "the audio waits for a working FFmpeg";

  // The meeting is saved with what was kept, and opens with its transcript.
  EXPECT_EQ(run.ok("api_save_transcript")["status"], "success") << run.describe();
  const json meeting = run.ok("api_get_meeting");
  EXPECT_EQ(meeting["title"], "Standup") << meeting.dump();
  ASSERT_TRUE(meeting["transcripts"].is_array()) << meeting.dump();
  ASSERT_EQ(meeting["transcripts"].size(), 1u) << meeting.dump();
  EXPECT_EQ(meeting["transcripts"][0]["text"], "Good morning everyone");
  EXPECT_EQ(run.ok("api_get_meeting_metadata")["folder_path"], folder.string()) << "its audio comes with the join";

  // The save acknowledged, the next recording starts.
  EXPECT_TRUE(run.ok("start_recording_with_devices_and_meeting", 1).is_null()) << run.describe();
  EXPECT_EQ(run.events("recording-started").size(), 2u);
  const json* second = run.reply("stop_recording", 1);
  ASSERT_NE(second, nullptr) << run.describe();
  EXPECT_TRUE(second->contains("ok")) << second->dump();
}

}  // namespace
}  // namespace pelko::test
