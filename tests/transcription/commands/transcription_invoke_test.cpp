// A recording transcribed end to end through pelko-invoke on the test sound
// server: espeak-ng speech played into the microphone stand-in, transcribed by
// the Parakeet fixture model and by a random-weight Whisper model in turn
// (each trusted through pelko-invoke's manifest option). The stop waits until
// the queue is worked off. With Parakeet the updates arrive in order and carry
// their recording, the recording's transcripts.json holds every one of them,
// and the meeting saved with the stop's completion token holds the segments.
// A random-weight Whisper model reads any speech as a few characters, whose
// confidence is below Whisper's acceptance threshold: every segment is
// transcribed and dropped, and nothing reaches the transcript.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parakeet_engine/engine_fixtures.hpp"
#include "recording/commands/recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/pulse_module.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace pt = parakeet_engine::testing;

// Plays the speech into the microphone stand-in, with two seconds of silence
// after each time (so that speech detection closes a segment), until destroyed.
class Speaker {
 public:
  Speaker(const fs::path& speech, std::string sink) {
    thread_ = std::thread([this, speech, sink] {
      while (!done_) {
        (void)std::system(("paplay -d " + sink + " '" + speech.string() + "'").c_str());
        for (int i = 0; i < 20 && !done_; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Speaker() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A segment of the save, taken from entry `n` of the recording's history.
json history_segment(int n) {
  const std::string entry = "$get_transcript_history." + std::to_string(n) + ".";
  return {{"id", entry + "id"},
          {"text", entry + "text"},
          {"timestamp", entry + "display_time"},
          {"audio_start_time", entry + "audio_start_time"},
          {"audio_end_time", entry + "audio_end_time"},
          {"duration", entry + "duration"}};
}

struct Engine {
  const char* provider;
  const char* model;
  bool accepted;  // whether the engine's results pass the acceptance rule
};
void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.provider << " / " << engine.model; }

class TranscriptionThroughPelkoInvoke : public ::testing::TestWithParam<Engine> {};

TEST_P(TranscriptionThroughPelkoInvoke, SpeechIsTranscribedInOrderAndTheSavedMeetingHoldsIt) {
  const Engine engine = GetParam();
  SoundDevices devices("pelko_tr");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  UserProfile profile;
  const InvokeOptions options = sound_server_options();
  auto created = invoke(profile, {"check_first_launch"}, options);
  ASSERT_EQ(created.status, 0) << created.describe();
  configure_transcription(profile, engine.provider, engine.model);

  pelko::testing::TempDir dir("pelko-transcription-invoke");
  std::vector<std::string> steps;
  if (std::string(engine.provider) == "parakeet") {
    steps = {"--parakeet-manifest", pt::place_v3_model(profile.app_data_dir() / "models", dir.path()).string()};
  } else {
    steps = {"--whisper-manifest", place_tiny_model(profile, dir.path()).string()};
  }
  const auto speech = dir.file("speech.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() +
                         "' 'Good morning everyone. The launch moves to May. Thanks, see you on Friday.'")
                            .c_str()),
            0);

  const std::string save_path = (profile.app_data_dir() / "recording.wav").string();
  // Two segments transcribed (and, when accepted, sent) before the stop.
  const std::string transcribed = engine.accepted ? "transcript-update" : "transcription-progress";
  const std::vector<std::string> recording = {
      "authorize_recording_start",
      start_recording_step("\"$authorize_recording_start\"", json(devices.microphone()).dump(),
                           json(devices.system()).dump()),
      "@wait recording-started 60",
      "@wait " + transcribed + " 120",
      "@wait " + transcribed + " 120",
      // Time passes on purpose: the rest of the speech is recorded, and the stop has it to work off.
      "@sleep 5000",
      "get_transcript_history",
      "stop_recording " + json{{"args", {{"save_path", save_path}}}}.dump(),
      "@wait recording-stopped 600",
  };
  steps.insert(steps.end(), recording.begin(), recording.end());
  if (engine.accepted) {
    // The meeting as the interface saves it: the first two segments of the history.
    steps.push_back("api_save_transcript " + json{{"meetingTitle", "Standup"},
                                                  {"transcripts", {history_segment(0), history_segment(1)}},
                                                  {"folderPath", "$recording-stopped.folder_path"},
                                                  {"completionToken", "$recording-stopped.completion_token"}}
                                                 .dump());
    steps.push_back(R"(api_get_meeting {"meetingId": "$api_save_transcript.meeting_id"})");
  }
  InvokeRun run;
  {
    Speaker speaker(speech, devices.microphone_sink());
    run = invoke(profile, steps, options);
  }
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_TRUE(run.events("transcription-error").empty()) << run.describe();
  EXPECT_TRUE(run.events("transcript-chunk-loss-detected").empty()) << run.describe();

  // Every segment queued was worked off before the stop ended.
  std::vector<std::string> order;
  for (const auto& line : run.lines)
    if (line.contains("event")) order.push_back(line["event"]);
  auto last = [&](const std::string& event) {
    return std::find(order.rbegin(), order.rend(), event).base() - order.begin();
  };
  const auto queue = run.events("transcription-queue-complete");
  ASSERT_EQ(queue.size(), 1u) << run.describe();
  const std::uint64_t total = queue[0]["total_chunks"];
  ASSERT_GT(total, 0u) << "the speech reached the transcription";
  const auto progress = run.events("transcription-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["chunks_completed"], total);
  EXPECT_LT(last("transcription-progress"), last("recording-stopped"));
  const auto updates = run.events("transcript-update");
  if (!engine.accepted) {
    EXPECT_TRUE(updates.empty());
    EXPECT_NE(run.stderr_text.find("low-confidence transcription (confidence: 0.15), skipping"), std::string::npos)
        << "chunk 0 is logged when dropped";
    return;
  }
  EXPECT_LT(last("transcript-update"), last("recording-stopped"));

  // The updates: one recording, consecutive sequence ids, in speech order.
  ASSERT_FALSE(updates.empty());
  for (std::size_t i = 1; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["recording_id"], updates[0]["recording_id"]);
    EXPECT_EQ(updates[i]["sequence_id"].get<std::uint64_t>(), updates[i - 1]["sequence_id"].get<std::uint64_t>() + 1);
    EXPECT_GE(updates[i]["audio_start_time"].get<double>(), updates[i - 1]["audio_end_time"].get<double>());
  }
  if (std::string(engine.provider) == "parakeet") {
    for (const auto& u : updates) EXPECT_EQ(u["text"], "hello world.") << "the fixture's reading of any speech";
  }

  // transcripts.json holds every update, the drained ones too.
  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  std::ifstream transcripts_file(fs::path(stopped[0]["folder_path"].get<std::string>()) / "transcripts.json");
  const json transcripts = json::parse(transcripts_file, nullptr, false);
  ASSERT_TRUE(transcripts.is_object()) << run.describe();
  const json& segments = transcripts["segments"];
  ASSERT_EQ(segments.size(), updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(segments[i]["id"], "seg_" + std::to_string(updates[i]["sequence_id"].get<std::uint64_t>()));
    EXPECT_EQ(segments[i]["text"], updates[i]["text"]);
  }

  // The meeting saved with the token holds the segments it was given.
  const json history = run.ok("get_transcript_history");
  ASSERT_GE(history.size(), 2u) << run.describe();
  EXPECT_EQ(history[0]["text"], segments[0]["text"]);
  EXPECT_EQ(run.ok("api_save_transcript")["status"], "success") << run.describe();
  const json meeting = run.ok("api_get_meeting");
  ASSERT_EQ(meeting["transcripts"].size(), 2u) << run.describe();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(meeting["transcripts"][i]["text"], history[i]["text"]);
    EXPECT_EQ(meeting["transcripts"][i]["audio_start_time"], history[i]["audio_start_time"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TranscriptionThroughPelkoInvoke,
                         ::testing::Values(Engine{"parakeet", pt::kV3, true}, Engine{"localWhisper", "tiny", false}),
                         [](const auto& info) {
                           return std::string(info.param.provider) == "parakeet" ? "Parakeet" : "Whisper";
                         });

}  // namespace
}  // namespace pelko::test
