#pragma once
// What the recording tests through pelko-invoke share: the sound devices of
// one test, the configured transcription model, and the start step (the
// random-weight "tiny" comes from support/tiny_whisper_model.hpp).

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "common/context.hpp"
#include "platform/process/run.hpp"
#include "support/invoke.hpp"
#include "support/sound_devices.hpp"
#include "support/tiny_whisper_model.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {

// pelko-invoke on the test sound server (XDG_RUNTIME_DIR must name its
// folder), with the consent question answered yes and ten minutes to run.
inline InvokeOptions sound_server_options() {
  InvokeOptions options;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  EXPECT_NE(runtime, nullptr) << "run inside scripts/with-test-services";
  options.env["PULSE_SERVER"] = std::string("unix:") + (runtime ? runtime : "") + "/pulse/native";
  options.env["OMP_WAIT_POLICY"] = "passive";
  options.dialog = "yes";
  options.limit = std::chrono::seconds(600);
  return options;
}

// Stores the transcription provider and model in the profile's database.
inline void configure_transcription(const UserProfile& profile, const std::string& provider, const std::string& model) {
  auto manager = database::DatabaseManager::open_with_recovery(profile.app_data_dir());
  ASSERT_TRUE(manager) << manager.error().long_form();
  ASSERT_TRUE(database::repositories::SettingsRepository::save_transcript_config(*(*manager)->pool(),
                                                                               AuthContext::local(), provider, model));
  (void)(*manager)->cleanup();
}

// The start step on the named devices, for the meeting "Standup"; an empty
// ticket leaves the key out.
inline std::string start_recording_step(const std::string& ticket_json, const std::string& microphone,
                              const std::string& system, const std::string& meeting_name = "Standup") {
  std::string args = R"({"mic_device_name": )" + microphone + R"(, "system_device_name": )" + system +
                     R"(, "meeting_name": )" + nlohmann::json(meeting_name).dump();
  if (!ticket_json.empty()) args += R"(, "consent_ticket": )" + ticket_json;
  return "start_recording_with_devices_and_meeting " + args + "}";
}

// The file's audio as 48 kHz mono floats, decoded by FFmpeg.
inline std::vector<float> decoded(const std::filesystem::path& file) {
  auto out = process::run(process::Command("ffmpeg").args(
      {"-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "48000", "-"}));
  if (!out || !out->success()) return {};
  std::vector<float> samples(out->stdout_data.size() / sizeof(float));
  std::memcpy(samples.data(), out->stdout_data.data(), samples.size() * sizeof(float));
  return samples;
}

// Every folder below the profile's recordings folder that holds a metadata.json.
inline std::vector<std::filesystem::path> recording_folders(const UserProfile& profile) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(profile.home() / "Music" / "pelko-recordings", ec))
    if (e.path().filename() == "metadata.json") found.push_back(e.path().parent_path());
  return found;
}

}  // namespace pelko::test
