// A running recording through pelko-invoke when the system fails under it:
// its sound server (one of the test's own) is killed and started again, and
// its recordings folder is a small file system of a private mount namespace
// that fills up. Checkpoints hold 2 s of audio, so that seconds of recording
// write several.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/run.hpp"
#include "recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/own_sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_power.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (at most two minutes) until `done` holds, looking every 100 ms.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Where a tone of `hz` first sounds in 48 kHz `audio`, in seconds: the start
// of the first 100 ms slice that holds a tenth of the loudest slice's power
// at that frequency.
double onset_of(const std::vector<float>& audio, double hz) {
  constexpr std::size_t kSlice = 4800;
  std::vector<double> powers;
  for (std::size_t at = 0; at + kSlice <= audio.size(); at += kSlice)
    powers.push_back(pelko::testing::power_at(std::vector<float>(audio.begin() + at, audio.begin() + at + kSlice), hz,
                                              48000));
  if (powers.empty()) return -1;
  const double loudest = *std::max_element(powers.begin(), powers.end());
  for (std::size_t i = 0; i < powers.size(); ++i)
    if (powers[i] >= loudest / 10) return static_cast<double>(i * kSlice) / 48000;
  return -1;
}

// A profile with a random-weight Whisper model as its configured model, and
// the manifest that trusts that model.
struct RecordingProfile {
  explicit RecordingProfile(const InvokeOptions& options) {
    auto created = invoke(profile, {"check_first_launch"}, options);
    EXPECT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile, "localWhisper", "tiny");
    manifest = place_tiny_model(profile, dir.path());
  }
  UserProfile profile;
  pelko::testing::TempDir dir{"pelko-recording-faults"};
  fs::path manifest;
};

TEST(RecordingFaultsThroughPelkoInvoke, AfterTheSoundServerRestartsTheRecordingGoesOnIntoTheSameMeeting) {
  pelko::testing::TempDir server_dir("pelko-own-pulse");
  pelko::testing::OwnSoundServer server(
      server_dir.path(), {"module-null-sink sink_name=fault_speakers sink_properties=device.description=fault_speakers",
                          "module-null-sink sink_name=fault_micsink sink_properties=device.description=fault_micsink",
                          "module-remap-source master=fault_micsink.monitor source_name=fault_mic "
                          "source_properties=device.description=fault_mic"});
  ASSERT_TRUE(server.start()) << "pulseaudio did not start";
  InvokeOptions options = sound_server_options();
  options.env["PULSE_SERVER"] = server.address();
  RecordingProfile recording(options);
  const auto& dir = recording.dir;
  // A tone before the server goes, another after it is back: each one can
  // only be in the recording's audio if it was captured.
  const fs::path before = dir.file("before.wav"), after = dir.file("after.wav");
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 '" + before.string() + "' synth 3 sine 880 vol 0.3").c_str()), 0);
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 '" + after.string() + "' synth 3 sine 440 vol 0.3").c_str()), 0);
  auto play = [&](const fs::path& file, const std::string& sink) {
    return std::system(("paplay --server='" + server.address() + "' -d " + sink + " '" + file.string() + "'").c_str()) == 0;
  };

  // The run's output is copied to a file as it comes, so that the server is
  // started again only once the application has found it gone.
  const fs::path output = dir.file("output.jsonl"), go = dir.file("go");
  options.through = {"bash", "-c", "set -o pipefail; \"$@\" | tee '" + output.string() + "'", "bash"};
  std::string conductor_failure;
  // When the recording was first seen capturing, and when the second tone
  // began to play: the tone lies that far into the recording, or further.
  std::chrono::steady_clock::time_point capturing, server_gone, second_tone;
  std::thread conductor([&] {
    auto step = [&](bool ok, const char* what) {
      if (!ok && conductor_failure.empty()) conductor_failure = what;
      return ok;
    };
    (void)(step(eventually([&] { return server.pelko_recording_streams() == 2; }), "the recording never captured") &&
           (capturing = std::chrono::steady_clock::now(), true) &&
           step(play(before, "fault_speakers"), "the first tone did not play") &&
           (server.stop(), server_gone = std::chrono::steady_clock::now(), true) &&
           step(eventually([&] { return read_text(output).contains("the sound server is not running"); }),
                "the application did not say that the sound server is gone") &&
           // The outage under test lasts two seconds at least, four times the
           // give of the timeline's check below.
           (std::this_thread::sleep_until(server_gone + 2s), true) &&
           step(server.start(), "pulseaudio did not start again") &&
           step(eventually([&] { return server.pelko_recording_streams() == 2; }),
                "the recording did not capture from the restarted server") &&
           (second_tone = std::chrono::steady_clock::now(), true) &&
           step(play(after, "fault_micsink"), "the second tone did not play"));
    std::ofstream(go.string()) << "go";  // whatever happened: the run goes on to its stop
  });
  const InvokeRun run = invoke(recording.profile,
                               {
                                   "--whisper-manifest", recording.manifest.string(),
                                   "--checkpoint-interval-ms", "2000",
                                   "authorize_recording_start",
                                   start_recording_step("\"$authorize_recording_start\"",
                                                        json("fault_mic (input)").dump(),
                                                        json("fault_speakers (output)").dump()),
                                   "@wait recording-started 60",
                                   "@wait-file 600 " + go.string(),
                                   "get_reconnection_status",
                                   "stop_recording " + json{{"args", {{"save_path", (dir.path() / "x.wav").string()}}}}.dump(),
                                   "@wait recording-stopped 600",
                               },
                               options);
  conductor.join();
  ASSERT_TRUE(conductor_failure.empty()) << conductor_failure << "\n" << run.describe();
  ASSERT_EQ(run.status, 0) << run.describe();

  const auto errors = run.events("recording-error");
  const auto gone = std::find(errors.begin(), errors.end(), json("the sound server is not running"));
  EXPECT_NE(gone, errors.end()) << run.describe();
  // Then the user hears that capture is back, and how much of the recording is silence.
  const auto back = std::find_if(gone, errors.end(), [](const json& e) {
    return e.is_string() && e.get<std::string>().starts_with("Capture is back: the sound server is running again, and the ");
  });
  EXPECT_NE(back, errors.end()) << run.describe();
  EXPECT_EQ(run.ok("get_reconnection_status"), (json{{"is_reconnecting", false}, {"disconnected_device", nullptr}}));
  EXPECT_EQ(run.ok("stop_recording"), true) << run.describe();

  // One meeting, completed, whose audio holds both tones.
  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0]["audio_problem"].is_null()) << stopped[0].dump();
  const fs::path folder = stopped[0]["folder_path"].get<std::string>();
  EXPECT_EQ(recording_folders(recording.profile), std::vector<fs::path>{folder}) << "the recording went on in its folder";
  const json metadata = json::parse(read_text(folder / "metadata.json"), nullptr, false);
  EXPECT_EQ(metadata["status"], "completed") << metadata.dump();
  const std::vector<float> audio = decoded(folder / "audio.mp4");
  ASSERT_FALSE(audio.empty()) << "audio.mp4 does not decode";
  const double off_tone = pelko::testing::power_at(audio, 1234, 48000);
  EXPECT_GT(pelko::testing::power_at(audio, 880, 48000), 100 * off_tone) << "the audio before the restart is missing";
  EXPECT_GT(pelko::testing::power_at(audio, 440, 48000), 100 * off_tone) << "nothing was recorded after the restart";
  // The time without a server kept its place: the second tone is as far into
  // the recording as it was played after capture began (give or take the
  // moments around the outage), not earlier by the length of the outage.
  const double played_at = std::chrono::duration<double>(second_tone - capturing).count();
  EXPECT_GE(onset_of(audio, 440), played_at - 0.5) << "the outage was cut out of the recording\n" << run.describe();
}

// A device that goes away mid-recording is named in what the user hears:
// the microphone stand-in's source is removed while the recording runs.
TEST(RecordingFaultsThroughPelkoInvoke, AMicrophoneLostMidRecordingIsNamed) {
  InvokeOptions options = sound_server_options();
  RecordingProfile recording(options);
  SoundDevices devices("pelko_lost");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  const fs::path output = recording.dir.file("output.jsonl"), go = recording.dir.file("go");
  options.through = {"bash", "-c", "set -o pipefail; \"$@\" | tee '" + output.string() + "'", "bash"};
  std::string conductor_failure;
  std::thread conductor([&] {
    if (!eventually([&] { return read_text(output).contains("\"event\":\"recording-started\""); }))
      conductor_failure = "the recording did not start";
    else if (!devices.mic.unload())
      conductor_failure = "the microphone's source was not removed";
    std::ofstream(go.string()) << "go";  // whatever happened: the run goes on to its stop
  });
  const InvokeRun run = invoke(recording.profile,
                               {
                                   "--whisper-manifest", recording.manifest.string(),
                                   "authorize_recording_start",
                                   start_recording_step("\"$authorize_recording_start\"",
                                                        json(devices.microphone()).dump(), json(devices.system()).dump()),
                                   "@wait recording-started 60",
                                   "@wait-file 300 " + go.string(),
                                   "@wait recording-error 120",
                                   "stop_recording " + json{{"args", {{"save_path", ""}}}}.dump(),
                                   "@wait recording-stopped 600",
                               },
                               options);
  conductor.join();
  ASSERT_TRUE(conductor_failure.empty()) << conductor_failure << "\n" << run.describe();
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.events("recording-error").front(), "Microphone was disconnected") << run.describe();
}

// Runs the rest of the arguments in a user and mount namespace of their own
// where `folder` is a tmpfs of `size`; the same user inside as outside.
std::vector<std::string> on_a_small_disk(const fs::path& folder, const std::string& size) {
  return {"unshare", "--user", "--map-user=" + std::to_string(::getuid()), "--map-group=" + std::to_string(::getgid()),
          "--keep-caps", "--mount", "--", "sh", "-c",
          "mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs \"$0\" && exec \"$@\"", folder.string()};
}

TEST(RecordingFaultsThroughPelkoInvoke, ADiskThatFillsUpIsReportedWhileRecordingAndByTheStop) {
  InvokeOptions options = sound_server_options();
  RecordingProfile recording(options);
  const fs::path root = recording.profile.home() / "Music" / "pelko-recordings";
  fs::create_directories(root);
  auto probe = process::run(process::Command("unshare").args(
      {"--user", "--map-user=" + std::to_string(::getuid()), "--map-group=" + std::to_string(::getgid()),
       "--keep-caps", "--mount", "--", "mount", "-t", "tmpfs", "tmpfs", root.string()}));
  if (!probe || !probe->success())
    GTEST_SKIP() << "no private user and mount namespaces here: " << (probe ? probe->stderr_data : probe.error().long_form());

  SoundDevices devices("pelko_full");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  // Room for the folder, its metadata and a few checkpoints of silence.
  options.through = on_a_small_disk(root, "16k");
  const InvokeRun run = invoke(recording.profile,
                               {
                                   "--whisper-manifest", recording.manifest.string(),
                                   "--checkpoint-interval-ms", "2000",
                                   "authorize_recording_start",
                                   start_recording_step("\"$authorize_recording_start\"",
                                                        json(devices.microphone()).dump(), json(devices.system()).dump()),
                                   "@wait recording-started 60",
                                   "@wait recording-error 120",
                                   "stop_recording " + json{{"args", {{"save_path", (recording.dir.path() / "x.wav").string()}}}}.dump(),
                                   "@wait recording-stopped 600",
                               },
                               options);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.events("recording-error").front(), "the disk is full: audio is not being saved") << run.describe();

  const json answer = run.ok("stop_recording");
  EXPECT_EQ(answer["stopped"], true) << run.describe();
  const std::string stop = answer["audio_problem"].is_string() ? answer["audio_problem"].get<std::string>() : "";
  EXPECT_TRUE(stop.starts_with("Recording stopped, but ")) << stop;
  EXPECT_TRUE(stop.contains("the disk is full")) << stop;
  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["audio_problem"], stop) << "the interface hears it at the stop as well";
  // What only memory held when the disk was full ends with the recording: the
  // stop says so rather than that the audio is kept.
  EXPECT_TRUE(stop.contains("were lost")) << stop;
  EXPECT_GT(stopped[0]["audio_lost_seconds"].get<double>(), 0.0) << stopped[0].dump();
  EXPECT_EQ(answer["audio_lost_seconds"], stopped[0]["audio_lost_seconds"]);
  EXPECT_TRUE(stop.contains(fmt::format("{:.1f} s", stopped[0]["audio_lost_seconds"].get<double>()))) << stop;
  EXPECT_TRUE(stopped[0]["completion_token"].is_string()) << "the transcripts can still be saved";
}

}  // namespace
}  // namespace pelko::test
