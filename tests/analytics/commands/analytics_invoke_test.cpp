// The analytics commands and the recording stop's meeting_ended through
// pelko-invoke, against a stand-in ingestion service on loopback. Runs that
// need a project key use pelko-invoke-keyed, the same program built with one.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/commands/recording_invoke.hpp"
#include "support/capture_server.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;
using pelko::testing::CaptureServer;

// Runs the command program as a separate process and checks both ends of the run. A test builds a
// list of steps, and invoke plays them in order on a fresh UserProfile. The returned run holds the
// exit status and the reply of each command, while the CaptureServer, where a test uses one, holds
// the events that arrived. Order matters in the lists: --analytics-host comes first, and
// init_analytics comes before the commands whose events are expected. The last test also needs a
// sound server, because it makes a real recording.
const std::string kUser = "user_0123456789abcdef";

// Joins a command and its arguments with one space, the arguments as compact JSON, so that both
// travel as one step: identify_user {"userId":"user_0123456789abcdef"}. Commands without arguments
// are passed as their bare name instead.
std::string step(const std::string& command, const json& args) { return command + " " + args.dump(); }

// Changes only the program and leaves the other options at their defaults. The recording test
// cannot use it, because it starts from sound_server_options() and sets the program itself.
InvokeOptions keyed() {
  InvokeOptions options;
  options.program = "pelko-invoke-keyed";
  return options;
}

// The properties the caller chose, without those the pipeline adds to every event.
json own_properties(json event) {
  // at() throws when an event has no properties, so a malformed event fails the test instead of
  // passing as an empty object.
  auto p = event.at("properties");
  // Erasing a key that is absent does nothing, so this also works for events sent outside a
  // session, which carry no session_duration.
  for (const char* added : {"$geoip_disable", "app_version", "session_duration"}) p.erase(added);
  return p;
}

TEST(AnalyticsThroughPelkoInvoke, NothingArrivesWithoutOptInOrWithoutAKey) {
  struct Case {
    const char* name;
    InvokeOptions options;
    bool opt_in;
    json answer;  // of each tracking command: null, or the error text
  };
  // The two rows stay silent for different reasons, and the caller can tell them apart. Without
  // init_analytics the tracking commands answer with an error; with it, but in a program without a
  // key, they answer null as if the event had gone out.
  const Case cases[] = {
      {"a keyed build before opt-in", keyed(), false, "Analytics client not initialized"},
      {"a build without a key after opt-in", InvokeOptions{}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and profile are made anew for each row, so neither an opt-in nor a captured batch can
    // carry over from one row to the next.
    CaptureServer server;
    UserProfile profile;
    std::vector<std::string> steps = {"--analytics-host", server.host()};
    if (c.opt_in) steps.push_back("init_analytics");
    for (const std::string& s : {step("identify_user", {{"userId", kUser}}), step("start_analytics_session", {{"userId", kUser}}),
                                 step("track_event", {{"eventName", "page_view"}, {"properties", {{"page", "home"}}}}),
                                 std::string("track_meeting_deleted"), std::string("is_analytics_enabled")}) {
      steps.push_back(s);
    }
    auto run = invoke(profile, steps, c.options);
    // The status is 0 in both rows, although the commands of the first row answer with errors: a
    // command that refuses does not make the run itself fail.
    ASSERT_EQ(run.status, 0) << run.describe();
    // start_analytics_session is among the steps but not in this list, because its successful
    // answer is a session id and not null.
    for (const char* command : {"identify_user", "track_event", "track_meeting_deleted"}) {
      if (c.answer.is_null()) {
        EXPECT_TRUE(run.ok(command).is_null()) << command;
      } else {
        EXPECT_EQ(run.error(command), c.answer) << command;
      }
    }
    // The answer is false in the second row too, so opting in is not enough for analytics to count
    // as enabled; the program must also have a key.
    EXPECT_EQ(run.ok("is_analytics_enabled"), false);
    EXPECT_TRUE(server.batches().empty());
  }
}

TEST(AnalyticsThroughPelkoInvoke, AfterOptInAnEventFromACommandArrivesWithOnlyTheCataloguesProperties) {
  CaptureServer server;
  UserProfile profile;
  // Six of these steps try to send something and four succeed. The second track_event fails on its
  // name, because Page_View is not the catalogue's page_view, and the prompt length of -1 is
  // refused as well.
  auto run = invoke(profile,
                    {"--analytics-host", server.host(), "init_analytics", "is_analytics_enabled",
                     step("identify_user", {{"userId", kUser},
                                            {"properties", {{"platform", "Linux"}, {"architecture", "x86_64"},
                                                            {"os_version", "12"}}}}),
                     step("start_analytics_session", {{"userId", kUser}}), "is_analytics_session_active",
                     step("track_event", {{"eventName", "button_click"},
                                          {"properties", {{"button", "start_recording"},
                                                          {"location", "elsewhere"},
                                                          {"meeting_title", "Board meeting"}}}}),
                     step("track_summary_regenerated", {{"modelProvider", "ollama"}, {"modelName", "llama3.2:3b"}}),
                     step("track_event", {{"eventName", "Page_View"}}),
                     step("track_custom_prompt_used", {{"promptLength", -1}})},
                    keyed());
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.ok("is_analytics_enabled"), true);
  EXPECT_TRUE(run.ok("start_analytics_session").get<std::string>().starts_with("session_"));
  EXPECT_EQ(run.ok("is_analytics_session_active"), true);
  // The index counts the calls of the same command from 0, so 1 is the Page_View call; call 0 is
  // button_click, which went through.
  EXPECT_EQ(run.error("track_event", 1), "Analytics event is not permitted");
  EXPECT_FALSE(run.error("track_custom_prompt_used").empty());

  // The exit gives the queue its last moments, so everything has arrived.
  const auto events = server.events();
  ASSERT_EQ(events.size(), 4u) << json(events).dump();
  EXPECT_EQ(server.batches().front().at("api_key"), "phc_pelko_test_project_key");
  EXPECT_EQ(events[0].at("event"), "$identify");
  // The whole object is compared, which shows two things at once: os_version was given but did not
  // go on, and session_duration is missing because the session starts only in a later step.
  EXPECT_EQ(events[0].at("properties"),
            (json{{"$geoip_disable", true}, {"app_version", "1.1.0"}, {"architecture", "x86_64"}, {"platform", "Linux"}}));
  EXPECT_EQ(events[1].at("event"), "session_started");
  EXPECT_EQ(events[2].at("event"), "button_click");
  EXPECT_EQ(events[2].at("distinct_id"), kUser);
  // The caller gave three properties and one is left: the location "elsewhere" and the meeting
  // title were dropped, while the event itself was still sent.
  EXPECT_EQ(own_properties(events[2]), (json{{"button", "start_recording"}}));
  // The value depends on how long the run has taken, so only its presence is checked. It is there
  // because the session was started before this event.
  EXPECT_TRUE(events[2].at("properties").contains("session_duration"));
  EXPECT_EQ(events[3].at("event"), "summary_regenerated");
  // The model name llama3.2:3b leaves the program only as its family, llama.
  EXPECT_EQ(own_properties(events[3]), (json{{"model_family", "llama"}, {"model_provider", "ollama"}}));
}

TEST(AnalyticsThroughPelkoInvoke, TheStandInAddressMustBeOnLoopback) {
  UserProfile profile;
  // Each address breaks one rule: the first is on loopback but uses https, the second uses http
  // but names another host, and the third has a path after the port.
  for (const char* host : {"https://127.0.0.1:9", "http://example.com:80", "http://127.0.0.1:80/batch"}) {
    auto run = invoke(profile, {"--analytics-host", host, "is_analytics_enabled"}, keyed());
    EXPECT_EQ(run.status, 2) << host << "\n" << run.describe();
    // reply gives a null pointer for a command that never answered. The address is therefore
    // refused before the steps start, not when analytics first needs it.
    EXPECT_EQ(run.reply("is_analytics_enabled"), nullptr) << "nothing runs";
  }
}

// A recording started and stopped: the stop sends meeting_ended with what it
// measured. A service that hangs changes nothing for the stop.
TEST(AnalyticsThroughPelkoInvoke, ARecordingsStopSendsMeetingEndedAndAHangingServiceDoesNotHoldItUp) {
  // Declared outside the loop, so both modes record from the same devices, and these outlive both
  // runs.
  SoundDevices devices("pelko_analytics");
  ASSERT_TRUE(devices.loaded()) << "run inside scripts/with-test-services";
  for (CaptureServer::Mode mode : {CaptureServer::Mode::Accept, CaptureServer::Mode::Hang}) {
    const bool hangs = mode == CaptureServer::Mode::Hang;
    SCOPED_TRACE(hangs ? "a hanging service" : "a service that answers");
    CaptureServer server(mode);
    UserProfile profile;
    InvokeOptions options = sound_server_options();
    options.program = "pelko-invoke-keyed";
    // The check on stderr_text below looks for a log line, so the log level is set here and not
    // left to the surroundings.
    options.env["PELKO_LOG"] = "info";
    // This short run has to succeed before the profile is configured; the recording then happens
    // in a second run on the same profile.
    auto created = invoke(profile, {"check_first_launch"}, options);
    ASSERT_EQ(created.status, 0) << created.describe();
    configure_transcription(profile, "localWhisper", "tiny");
    pelko::testing::TempDir dir("pelko-analytics-stop");
    const auto manifest = place_tiny_model(profile, dir.path());

    // The step that authorizes the start must come before start_recording, which refers to it by
    // name. The sleep follows the wait for recording-started, so the 3000 ms are spent while
    // recording and not while starting up.
    auto run = invoke(profile,
                      {"--whisper-manifest", manifest.string(), "--analytics-host", server.host(), "init_analytics",
                       step("identify_user", {{"userId", kUser}}), "authorize_recording_start",
                       start_recording_step("\"$authorize_recording_start\"", json(devices.microphone()).dump(),
                                            json(devices.system()).dump()),
                       // Time passes on purpose: the meeting's durations below are at least this.
                       "@wait recording-started 60", "@sleep 3000",
                       step("stop_recording", {{"args", {{"save_path", (profile.app_data_dir() / "r.wav").string()}}}}),
                       "@wait recording-stopped 120"},
                      options);
    ASSERT_EQ(run.status, 0) << run.describe();
    // Checked in both modes, as is the log line below: the stop gives the same answer whether the
    // service replies or hangs.
    EXPECT_EQ(run.ok("stop_recording"), true);
    EXPECT_NE(run.stderr_text.find("Analytics tracked successfully for meeting end"), std::string::npos);
    if (hangs) {
      // The $identify batch hangs in the service; meeting_ended waits behind it.
      EXPECT_EQ(server.events("meeting_ended").size(), 0u);
      continue;
    }
    const auto ended = server.events("meeting_ended");
    ASSERT_EQ(ended.size(), 1u) << json(server.events()).dump();
    const json p = own_properties(ended[0]);
    // "localWhisper" is no word of the provider vocabulary and is dropped;
    // the unnamed "tiny" model and the unset summary model are no family's.
    EXPECT_FALSE(p.contains("transcription_provider"));
    // Property values are text, so numbers and booleans are compared as strings. The default
    // passed to value() turns a missing property into a failed comparison instead of an exception.
    EXPECT_EQ(p.value("transcription_model_family", ""), "custom");
    EXPECT_EQ(p.value("summary_provider", ""), "unknown");
    EXPECT_EQ(p.value("summary_model_family", ""), "custom");
    EXPECT_EQ(p.value("microphone_device_type", ""), "Wired");
    EXPECT_EQ(p.value("system_audio_device_type", ""), "Wired");
    EXPECT_EQ(p.value("had_fatal_error", ""), "false");
    EXPECT_EQ(p.value("pause_duration_seconds", ""), "0");
    const double total = std::stod(p.value("total_duration_seconds", "0"));
    const double active = std::stod(p.value("active_duration_seconds", "0"));
    // The sleep of 3000 ms gives the lower bound. A missing duration would read as "0" and fail
    // here.
    EXPECT_GE(total, 3.0);
    EXPECT_NEAR(active, total, 0.5) << "nothing was paused";
    EXPECT_GT(std::stoull(p.value("chunks_processed", "0")), 0u);
    // The count depends on what the model makes of the sound, so no value is expected, only that
    // the property is sent.
    EXPECT_TRUE(p.contains("transcript_segments_count"));
  }
}

}  // namespace
}  // namespace pelko::test
