#pragma once
// What the recording tests through pelko-invoke share: the sound devices of
// one test, the configured transcription model, and the start step (the
// random-weight "tiny" comes from support/tiny_whisper_model.hpp).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "common/context.hpp"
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

}  // namespace pelko::test
