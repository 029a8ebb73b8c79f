// The recording start end to end through pelko-invoke: a random-weight
// Whisper model as the configured transcription model, devices of the test
// sound server, the consent ticket from a confirmed dialog, and every way a
// ticket is refused; the start on devices named by the caller records those
// devices, and refuses a name the sound server does not have.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/run.hpp"
#include "recording_invoke.hpp"
#include "support/invoke.hpp"
#include "support/pulse_module.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"
#include "support/tone_power.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kConsentRequired =
    "RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.";

// The "recording-started" payload.
json started_payload(const std::string& message, const std::string& microphone, const std::string& system) {
  return json{{"message", message}, {"devices", {microphone, system}}, {"workers", 3}};
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

// start_recording_with_devices records the microphone and the system audio
// it is given by name: a source of its own, and a null sink's monitor. A tone
// played into each can only reach the meeting's audio through the device it
// was played into; the tone played into another pair of devices never does.
// A microphone the sound server does not have is refused by name before
// anything starts. (An output name that matches nothing records the default
// output instead, as a preferred output that was unplugged does.)
TEST_F(RecordingStartThroughPelkoInvoke, StartWithDevicesRecordsTheNamedDevicesAndRefusesAnUnknownMicrophone) {
  const auto manifest = place_tiny_model(profile_, dir_.path());
  SoundDevices other{"pelko_other"};
  ASSERT_TRUE(other.loaded());
  const fs::path system_tone = dir_.file("system.wav"), mic_tone = dir_.file("mic.wav"), other_tone = dir_.file("other.wav");
  for (const auto& [file, hz] : {std::pair{system_tone, 880}, {mic_tone, 440}, {other_tone, 660}}) {
    const std::string make = "sox -q -n -r 48000 -c 2 '" + file.string() + "' synth 3 sine " + std::to_string(hz) + " vol 0.3";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }
  const std::string server = options_.env["PULSE_SERVER"];
  auto play = [&](const fs::path& file, const std::string& sink) {
    return "paplay --server='" + server + "' -d '" + sink + "' '" + file.string() + "'";
  };

  // The run's output is copied to a file as it comes: the tones are played
  // once the recording has started, and the run stops it once they ended.
  const fs::path output = dir_.file("output.jsonl"), go = dir_.file("go");
  InvokeOptions options = options_;
  options.limit = std::chrono::seconds(600);
  options.through = {"bash", "-c", "set -o pipefail; \"$@\" | tee '" + output.string() + "'", "bash"};
  bool played = false;
  std::thread conductor([&] {
    if (eventually([&] { return read_text(output).contains("\"recording-started\""); }, 120s)) {
      const std::string all = play(system_tone, devices_.speakers_sink()) + " & " + play(mic_tone, devices_.microphone_sink()) +
                              " & " + play(other_tone, other.speakers_sink()) + " & " +
                              play(other_tone, other.microphone_sink()) + " & wait";
      played = std::system(("bash -c \"" + all + "\"").c_str()) == 0;
    }
    std::ofstream(go.string()) << "go";  // whatever happened: the run goes on to its stop
  });

  auto start = [](const json& microphone, const json& system) {
    return "start_recording_with_devices " +
           json{{"mic_device_name", microphone}, {"system_device_name", system}, {"consent_ticket", "$authorize_recording_start"}}
               .dump();
  };
  const std::string unknown_mic = "No such microphone";
  const InvokeRun run = invoke(profile_,
                               {
                                   "--whisper-manifest", manifest.string(),
                                   "authorize_recording_start", start(unknown_mic + " (input)", devices_.system()),
                                   "is_recording",
                                   "authorize_recording_start", start(devices_.microphone(), devices_.system()),
                                   "@wait recording-started 60",
                                   "@wait-file 600 " + go.string(),
                                   "stop_recording " + json{{"args", {{"save_path", (dir_.path() / "x.wav").string()}}}}.dump(),
                                   "@wait recording-stopped 600",
                               },
                               options);
  conductor.join();
  ASSERT_EQ(run.status, 0) << run.describe();
  ASSERT_TRUE(played) << "the tones did not play\n" << run.describe();

  // The unknown microphone is refused by name, and nothing records.
  const json* refused = run.reply("start_recording_with_devices", 0);
  ASSERT_TRUE(refused) << run.describe();
  EXPECT_EQ(refused->value("error", std::string()),
            "Failed to start recording: Device not found or no compatible configuration available: " + unknown_mic);
  EXPECT_EQ(run.reply("is_recording")->value("ok", json()), false) << run.describe();

  const json* started = run.reply("start_recording_with_devices", 1);
  ASSERT_TRUE(started && started->contains("ok")) << run.describe();
  EXPECT_EQ(run.events("recording-started"),
            std::vector<json>{started_payload("Recording started with custom devices and parallel processing",
                                              devices_.microphone(), devices_.system())})
      << "only the second start began a recording\n" << run.describe();
  EXPECT_EQ(run.ok("stop_recording"), true) << run.describe();

  // One recording, whose audio holds the two named devices' tones and not the other one.
  const auto stopped = run.events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u) << run.describe();
  const fs::path folder = stopped[0]["folder_path"].get<std::string>();
  EXPECT_EQ(recording_folders(profile_), std::vector<fs::path>{folder}) << "a refused start left a folder";
  const std::vector<float> audio = decoded(folder / "audio.mp4");
  ASSERT_FALSE(audio.empty()) << "audio.mp4 does not decode";
  const double off_tone = pelko::testing::power_at(audio, 1234, 48000);
  EXPECT_GT(pelko::testing::power_at(audio, 880, 48000), 100 * off_tone) << "the system audio was not recorded";
  EXPECT_GT(pelko::testing::power_at(audio, 440, 48000), 100 * off_tone) << "the microphone was not recorded";
  EXPECT_LT(pelko::testing::power_at(audio, 660, 48000), 10 * off_tone) << "another device was recorded";
}

// A system device asked for by name that the sound server does not have (a
// headset unplugged since it was chosen) records the default output instead:
// the recording starts, its event names the device really recorded, and the
// user is told of the swap.
TEST_F(RecordingStartThroughPelkoInvoke, StartWithDevicesNamesTheDefaultOutputItFellBackTo) {
  const auto manifest = place_tiny_model(profile_, dir_.path());
  const std::string unplugged = "Unplugged headset (output)";
  const std::string start =
      "start_recording_with_devices " +
      json{{"mic_device_name", devices_.microphone()}, {"system_device_name", unplugged}, {"consent_ticket", "$authorize_recording_start"}}
          .dump();
  const InvokeRun run = invoke(profile_,
                               {"--whisper-manifest", manifest.string(), "authorize_recording_start", start,
                                "@wait recording-started 60",
                                "stop_recording " + json{{"args", {{"save_path", (dir_.path() / "x.wav").string()}}}}.dump(),
                                "@wait recording-stopped 600"},
                               options_);
  ASSERT_EQ(run.status, 0) << run.describe();
  const json* started = run.reply("start_recording_with_devices");
  ASSERT_TRUE(started && started->contains("ok")) << run.describe();
  const auto events = run.events("recording-started");
  ASSERT_EQ(events.size(), 1u) << run.describe();
  const std::string recorded = events[0]["devices"][1].get<std::string>();
  EXPECT_NE(recorded, unplugged) << "the event names a device that was not recorded\n" << run.describe();
  EXPECT_TRUE(recorded.ends_with(" (output)")) << recorded;
  EXPECT_EQ(events[0]["devices"][0], devices_.microphone());
  EXPECT_EQ(run.events("recording-error"),
            std::vector<json>{json(unplugged + " was not found, so the system audio is recorded from " + recorded)})
      << run.describe();
}

// A machine without a usable FFmpeg could start a recording and lose every
// checkpoint: each start command refuses first, saying what is missing and
// how to get it, and no recording begins. A working FFmpeg lets it start.
TEST_F(RecordingStartThroughPelkoInvoke, WithoutAUsableFfmpegEveryStartIsRefusedWithWhatToDo) {
  const auto manifest = place_tiny_model(profile_, dir_.path());
  const fs::path broken = dir_.file("ffmpeg");
  std::ofstream(broken) << "#!/bin/sh\necho 'error while loading shared libraries: libavcodec.so.59' >&2\nexit 127\n";
  fs::permissions(broken, fs::perms::owner_all);
  const std::string missing =
      "FFmpeg is not installed, and Pelko needs it to save the audio of a recording. Install it with \"sudo apt "
      "install ffmpeg\" (Debian's ffmpeg package), then start Pelko again.";
  const std::string not_working = "The FFmpeg at " + broken.string() +
                                  " does not work, so Pelko cannot save the audio of a recording. Remove " +
                                  broken.string() +
                                  " so that Pelko uses Debian's ffmpeg package (\"sudo apt install ffmpeg\"), then "
                                  "start Pelko again.";
  const struct {
    const char* name;
    fs::path ffmpeg;
    std::string refusal;
  } cases[] = {
      {"none there", dir_.file("no-ffmpeg"), missing},
      {"one that does not run", broken, not_working},
  };
  const std::string devices = R"("mic_device_name": )" + json(devices_.microphone()).dump() +
                              R"(, "system_device_name": )" + json(devices_.system()).dump();
  for (const auto& c : cases) {
    auto run = invoke(profile_,
                      {
                          "--whisper-manifest", manifest.string(), "--ffmpeg", c.ffmpeg.string(),
                          "authorize_recording_start",
                          "start_recording {" + devices + R"(, "consent_ticket": "$authorize_recording_start"})",
                          "authorize_recording_start",
                          "start_recording_with_devices {" + devices +
                              R"(, "consent_ticket": "$authorize_recording_start"})",
                          "authorize_recording_start",
                          start_step("\"$authorize_recording_start\""),
                          "get_recording_state",
                      },
                      options_);
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.describe();
    const auto error_of = [&](const char* command) {
      const json* reply = run.reply(command);
      return reply && reply->contains("error") ? reply->at("error").get<std::string>() : std::string("no error");
    };
    EXPECT_EQ(error_of("start_recording"), "Failed to start recording: " + c.refusal) << c.name;
    EXPECT_EQ(error_of("start_recording_with_devices"), c.refusal) << c.name;
    EXPECT_EQ(error_of("start_recording_with_devices_and_meeting"), c.refusal) << c.name;
    EXPECT_TRUE(run.events("recording-started").empty()) << c.name << "\n" << run.describe();
    EXPECT_EQ(run.ok("get_recording_state")["is_recording"], false) << c.name << "\n" << run.describe();
  }

  // Debian's FFmpeg works: the recording starts.
  auto run = invoke(profile_,
                    {"--whisper-manifest", manifest.string(), "--ffmpeg", "/usr/bin/ffmpeg", "authorize_recording_start",
                     start_step("\"$authorize_recording_start\""), "@wait recording-started 60"},
                    options_);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.events("recording-started").size(), 1u) << run.describe();
}

}  // namespace
}  // namespace pelko::test
