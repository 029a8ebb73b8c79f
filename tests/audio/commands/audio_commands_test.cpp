// The audio commands end to end through pelko-invoke: the application's own
// start-up, the real dispatch table, the test PulseAudio server.

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/invoke.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;

// The profile has a runtime folder of its own; the test server's socket is in
// the services' one.
InvokeOptions with_audio_server() {
  // Any settings not named here keep InvokeOptions' defaults; the server's address is the one
  // thing this helper adds.
  InvokeOptions options;
  // getenv gives null when the variable is unset. PULSE_SERVER is then left alone, since building
  // a std::string from null would be undefined.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime) options.env["PULSE_SERVER"] = std::string("unix:") + runtime + "/pulse/native";
  return options;
}

// Folds the three outcomes of a command into one JSON value, so that a test can compare it in a
// single line: the result itself, "error: " and the message, or "<no reply>" when the nth run of
// that command left none. nth counts from 0 and among runs of the same command only. A command
// without a result gives null, which differs from all the failure strings.
json ok(const InvokeRun& run, const std::string& command, std::size_t nth = 0) {
  const json* reply = run.reply(command, nth);
  if (!reply) return json("<no reply>");
  return reply->contains("ok") ? reply->at("ok") : json("error: " + reply->value("error", std::string()));
}

// Both listings are compared as arrays, so the order of the devices counts as well as their names.
// The second command gives bare names, and of the three devices only the two outputs.
TEST(AudioCommands, ListTheServersDevices) {
  UserProfile profile;
  auto run = invoke(profile, {"get_audio_devices", "list_system_audio_devices_command"}, with_audio_server());
  ASSERT_EQ(run.status, 0) << run.describe();
  const json devices = {{{"name", "Null Output (speakers)"}, {"device_type", "Output"}},
                        {{"name", "Null Output (micsrc)"}, {"device_type", "Output"}},
                        {{"name", "Remapped Monitor of Null Output"}, {"device_type", "Input"}}};
  // Other tests add and remove devices of their own ("pelko_..."), maybe now.
  auto own = [](const json& list) {
    // Starts as an array: a default json is null, and a list with every entry filtered out would
    // then compare as null instead of [].
    json out = json::array();
    for (const auto& d : list) {
      // Takes both shapes of list: the objects of get_audio_devices and the plain strings of the
      // system audio listing.
      const std::string name = d.is_string() ? d.get<std::string>() : d.value("name", "");
      // Looks for the marker anywhere in the name, so that a device named after another one, such
      // as a monitor of a "pelko_" output, is left out too.
      if (name.find("pelko_") == std::string::npos) out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(own(ok(run, "get_audio_devices")), devices) << run.describe();
  EXPECT_EQ(own(ok(run, "list_system_audio_devices_command")), json({"Null Output (speakers)", "Null Output (micsrc)"}));
}

TEST(AudioCommands, WithoutAnAudioServerTheListingFailsAndTheProbesSayNo) {
  UserProfile profile;
  InvokeOptions options;
  // PULSE_SERVER overrides the default server, so the running test server is not picked up in
  // place of this missing socket.
  options.env["PULSE_SERVER"] = "unix:/nonexistent/pulse/native";
  auto run = invoke(profile, {"get_audio_devices", "trigger_microphone_permission", "check_system_audio_permissions_command"},
                    options);
  // The status stays 0 although a command fails: a command's error travels in its reply.
  ASSERT_EQ(run.status, 0) << run.describe();
  const json* devices = run.reply("get_audio_devices");
  ASSERT_NE(devices, nullptr) << run.describe();
  // The empty default makes a reply without an error fail this check instead of throwing.
  EXPECT_TRUE(devices->value("error", "").starts_with("Failed to list audio devices: ")) << run.describe();
  // The probes must answer false as a result. A probe that failed would come out of ok() as an
  // "error: ..." string and not match.
  EXPECT_EQ(ok(run, "trigger_microphone_permission"), false);
  EXPECT_EQ(ok(run, "check_system_audio_permissions_command"), false);
}

TEST(AudioCommands, LevelMonitorEmitsSyntheticLevelsUntilStopped) {
  UserProfile profile;
  // The raw string needs its j delimiter because the JSON contains )" after "input", which would
  // end a plain R"( literal. The same device is named twice on purpose of the count below: two
  // names in, two levels out, with no merging of duplicates.
  auto run = invoke(profile,
                    {"is_audio_level_monitoring", R"j(start_audio_level_monitoring {"deviceNames": ["Desk (input)", "Desk (input)"]})j",
                     "is_audio_level_monitoring", "@wait audio-levels 5", "@wait audio-levels 5",
                     "stop_audio_level_monitoring", "is_audio_level_monitoring",
                     // Time passes on purpose: a monitor that went on would emit more in it.
                     "@sleep 300"},
                    with_audio_server());
  ASSERT_EQ(run.status, 0) << run.describe();
  // The three status replies are told apart by nth: before the start, while running and after the
  // stop.
  EXPECT_EQ(ok(run, "is_audio_level_monitoring", 0), false);
  EXPECT_EQ(ok(run, "start_audio_level_monitoring"), nullptr);
  EXPECT_EQ(ok(run, "is_audio_level_monitoring", 1), true);
  EXPECT_EQ(ok(run, "is_audio_level_monitoring", 2), false);
  const auto events = run.events("audio-levels");
  ASSERT_GE(events.size(), 2u) << run.describe();
  // About one event per 100 ms while on, and at most one after the stop.
  EXPECT_LE(events.size(), 8u) << run.describe();
  // Only the first two events are checked by value, as the number of later ones depends on timing.
  for (std::size_t i = 0; i < 2; ++i) {
    const json& levels = events[i].at("levels");
    ASSERT_EQ(levels.size(), 2u);
    // The level follows the event's position, not the device, so both entries share it. Event 0
    // gives sin(0.1) * 0.8 = 0.0799 and event 1 gives sin(0.2) * 0.8 = 0.1589; the peaks are 1.2
    // times that, 0.0958 and 0.1907.
    const float expected = std::fabs(std::sin(0.1f * float(i + 1))) * 0.8f;
    for (const auto& level : levels) {
      EXPECT_EQ(level.at("device_name"), "Desk (input)");
      EXPECT_EQ(level.at("device_type"), "input");
      EXPECT_NEAR(level.at("rms_level").get<double>(), expected, 1e-6);
      EXPECT_NEAR(level.at("peak_level").get<double>(), expected * 1.2, 1e-6);
      EXPECT_EQ(level.at("is_active"), i == 1);  // 0.0799 is below 0.1, 0.1589 above
    }
    // The bound fits milliseconds since the Unix epoch; a time in seconds would be a thousand
    // times too small to pass.
    EXPECT_GT(events[i].at("timestamp").get<std::uint64_t>(), 1'600'000'000'000u);
  }
}

TEST(AudioCommands, PermissionsAndTheSystemAudioDetector) {
  UserProfile profile;
  // The order of the script is the test: a stop with nothing running, two starts in a row, then a
  // stop that has something to end.
  auto run = invoke(profile,
                    {"trigger_microphone_permission", "trigger_system_audio_permission_command",
                     "request_screen_recording_permission_command", "check_screen_recording_permission_command",
                     "check_system_audio_permissions_command", "get_system_audio_monitoring_status",
                     "stop_system_audio_monitoring", "start_system_audio_monitoring", "start_system_audio_monitoring",
                     "get_system_audio_monitoring_status", "stop_system_audio_monitoring",
                     "get_system_audio_monitoring_status"},
                    with_audio_server());
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(ok(run, "trigger_microphone_permission"), true) << run.describe();
  EXPECT_EQ(ok(run, "trigger_system_audio_permission_command"), true);
  EXPECT_EQ(ok(run, "request_screen_recording_permission_command"), nullptr);
  EXPECT_EQ(ok(run, "check_screen_recording_permission_command"), true);
  EXPECT_EQ(ok(run, "check_system_audio_permissions_command"), true);
  EXPECT_EQ(ok(run, "get_system_audio_monitoring_status", 0), false);
  EXPECT_EQ(ok(run, "stop_system_audio_monitoring", 0), "error: System audio monitoring is not active");
  EXPECT_EQ(ok(run, "start_system_audio_monitoring", 0), nullptr);
  EXPECT_EQ(ok(run, "start_system_audio_monitoring", 1), "error: System audio monitoring is already active");
  // The refused second start leaves the first one running, and a single stop is then enough to end
  // it.
  EXPECT_EQ(ok(run, "get_system_audio_monitoring_status", 1), true);
  EXPECT_EQ(ok(run, "stop_system_audio_monitoring", 1), nullptr);
  EXPECT_EQ(ok(run, "get_system_audio_monitoring_status", 2), false);
  // Switching the monitoring on and off raises neither event by itself.
  EXPECT_TRUE(run.events("system-audio-started").empty());
  EXPECT_TRUE(run.events("system-audio-stopped").empty());
}

// The recording preferences: first run, a save whose folder is replaced by
// the managed root, the stored file read by a later start, the root and the
// folder picker that picks nothing.
TEST(RecordingPreferenceCommands, SavedPreferencesComeBackWithTheManagedRoot) {
  // Both starts below share this profile, which is how the second one finds the first one's file.
  UserProfile profile;
  auto run = invoke(profile, {"get_recording_preferences", "get_default_recordings_folder_path",
                              R"(set_recording_preferences {"preferences": {"save_folder": "/tmp/elsewhere",
                                 "auto_save": false, "file_format": "wav", "preferred_mic_device": "USB Mic",
                                 "theme": "dark"}})",
                              "get_recording_preferences", "select_recording_folder",
                              R"(set_recording_preferences {"preferences": {"save_folder": "/x", "file_format": "wav"}})"});
  ASSERT_EQ(run.status, 0) << run.describe();
  // The root is asked for, not written out, and then serves as the expected save_folder of both
  // reads.
  const json root = ok(run, "get_default_recordings_folder_path");
  ASSERT_TRUE(root.is_string()) << run.describe();
  EXPECT_TRUE(root.get<std::string>().ends_with("/pelko-recordings")) << root;
  // Objects are equal only with the same keys, so an unset device must be present as null and not
  // be missing.
  EXPECT_EQ(ok(run, "get_recording_preferences"),
            json({{"save_folder", root}, {"auto_save", true}, {"file_format", "mp4"},
                  {"preferred_mic_device", nullptr}, {"preferred_system_device", nullptr}}));
  EXPECT_EQ(ok(run, "set_recording_preferences"), nullptr) << run.describe();
  // The unknown "theme" key is accepted but does not come back, and the system device left out of
  // the save reads as null.
  EXPECT_EQ(ok(run, "get_recording_preferences", 1),
            json({{"save_folder", root}, {"auto_save", false}, {"file_format", "wav"},
                  {"preferred_mic_device", "USB Mic"}, {"preferred_system_device", nullptr}}));
  EXPECT_TRUE(std::filesystem::is_directory(root.get<std::string>()));  // the save made the root
  EXPECT_EQ(ok(run, "select_recording_folder"), nullptr);
  // This save leaves out fields the first one gave, auto_save among them, and is refused as
  // invalid arguments. Had it been accepted, ok() would give null and get<std::string>() would
  // throw, failing the test.
  const std::string refused = ok(run, "set_recording_preferences", 1).get<std::string>();
  EXPECT_TRUE(refused.starts_with("error: invalid args `preferences` for command `set_recording_preferences`"))
      << refused;

  // A later start of the application reads what was stored.
  auto again = invoke(profile, {"get_recording_preferences"});
  ASSERT_EQ(again.status, 0) << again.describe();
  // With a fresh profile the answer would be the default, "mp4".
  EXPECT_EQ(ok(again, "get_recording_preferences").at("file_format"), "wav");
}

}  // namespace
}  // namespace pelko::test
