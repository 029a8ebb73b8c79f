// The analytics commands' operations on the application's slot: the empty
// slot, the events built from typed values, and opting out.

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "analytics/commands.hpp"
#include "platform/base/log.hpp"
#include "support/capture_server.hpp"

namespace pelko::analytics {
namespace {

using namespace std::chrono_literals;
using testing::CaptureServer;

// Calls the analytics operations in the test's own process, on an AnalyticsSlot built from a key
// and the address of a CaptureServer. A slot is empty until init and again after disable, and
// operations on an empty slot answer with an error. In between, events go into a queue, so the
// tests call flush before they read what the server received. The typed operations are checked
// from the C++ values given to them to the text that arrives.
const std::string kUser = "user_0123456789abcdef";

// session_duration is not removed here. The helper is therefore meant for events sent without a
// session, as in the table of typed events below; after start_analytics_session the comparison
// would see one property more.
nlohmann::json own_properties(nlohmann::json event) {
  auto p = event.at("properties");
  p.erase("$geoip_disable");
  p.erase("app_version");
  return p;
}

TEST(AnalyticsCommands, AnEmptySlotAnswersNotInitializedAndTheQueriesFalse) {
  CaptureServer server;
  AnalyticsSlot slot({"phc_test_key", server.host()});
  // The operations share one signature so that a single loop can check them. identify_user and the
  // tracking calls already return a Status; starting a session returns the session, so that entry
  // passes on the error alone.
  const std::function<Status()> operations[] = {
      [&] { return identify_user(slot, kUser, {}); },
      [&]() -> Status {
        auto session = start_analytics_session(slot, kUser);
        if (!session) return fail(session.error());
        return {};
      },
      [&] { return end_analytics_session(slot); },
      [&] { return track_event(slot, "meeting_started"); },
      [&] { return track_recording_stopped(slot, 3); },
      [&] { return track_meeting_ended(slot, {}); },
  };
  // The first pass sees a slot that was never opened, the second one that was opened and closed
  // again. The order matters, since both use the same slot, and the answers must be the same.
  for (bool disabled : {false, true}) {
    if (disabled) {
      slot.init();
      slot.disable();
    }
    for (const auto& operation : operations) {
      auto r = operation();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Analytics client not initialized");
    }
    // The two queries have no error to report: on an empty slot they simply answer false.
    EXPECT_FALSE(is_analytics_enabled(slot));
    EXPECT_FALSE(is_analytics_session_active(slot));
  }
  // The second pass did call init with a key, so this also shows that opening and closing the slot
  // sends nothing by itself.
  EXPECT_TRUE(server.batches().empty());
}

TEST(AnalyticsCommands, ABuildWithoutAKeySaysSoOnceAndAnswersAsIfItSent) {
  CaptureServer server;
  // Must exist before init, because the line counted at the end is written there.
  log::Capture logs(log::Level::Info);
  AnalyticsSlot slot({"", server.host()});
  slot.init();
  // The second call is what the count of 1 below is about: it must not write the line again.
  slot.init();
  EXPECT_FALSE(is_analytics_enabled(slot));
  auto session = start_analytics_session(slot, kUser);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->starts_with("session_"));
  // The two queries part here. Analytics is not enabled, yet the session counts as active, so
  // callers go through the same steps as in a build that sends.
  EXPECT_TRUE(is_analytics_session_active(slot));
  EXPECT_TRUE(identify_user(slot, kUser, {}));
  EXPECT_TRUE(track_feature_used(slot, "template_selected"));
  // Without the flush an empty server could just mean that the queue had not been emptied yet.
  slot.flush(5s);
  EXPECT_TRUE(server.batches().empty());
  std::size_t said = 0;
  for (const auto& line : logs.lines()) {
    // The comparison yields 0 or 1, so the sum is the number of lines that contain the text.
    said += line.find("no PELKO_POSTHOG_API_KEY was set at build time; telemetry is a no-op") != std::string::npos;
  }
  EXPECT_EQ(said, 1u);
}

TEST(AnalyticsCommands, TypedEventsSendTheirValuesAsTextAndModelsOnlyAsFamilies) {
  CaptureServer server;
  AnalyticsSlot slot({"phc_test_key", server.host()});
  slot.init();
  EXPECT_TRUE(is_analytics_enabled(slot));
  // Sent first so that it takes position 0 among the events; the loop below relies on that when it
  // pairs row i with event i + 1.
  ASSERT_TRUE(identify_user(slot, kUser, {}));

  // Two fields are meant to vanish on the way: the unset total duration, and the microphone type
  // "USB", which is no word of the vocabulary. The summary model "unknown" is not dropped but
  // arrives as the family custom.
  MeetingEnded meeting{.transcription_provider = "parakeet",
                       .transcription_model = "parakeet-tdt-0.6b-v3-int8",
                       .summary_provider = "unknown",
                       .summary_model = "unknown",
                       .total_duration_seconds = std::nullopt,
                       .active_duration_seconds = 42.25,
                       .pause_duration_seconds = 0,
                       .microphone_device_type = "USB",
                       .system_audio_device_type = "Unknown",
                       .chunks_processed = 17,
                       .transcript_segments_count = 3,
                       .had_fatal_error = false};
  // A copy that differs in five fields, so the second meeting_ended row shows the other outcome
  // for each: the total 125.0 is sent as "125", Bluetooth passes where USB did not, and
  // llama3.2:3b becomes llama.
  MeetingEnded timed = meeting;
  timed.total_duration_seconds = 125.0;
  timed.microphone_device_type = "Bluetooth";
  timed.summary_provider = "ollama";
  timed.summary_model = "llama3.2:3b";
  timed.had_fatal_error = true;

  struct Case {
    std::function<Status()> call;
    std::string event;
    nlohmann::json sent;
  };
  // The first two rows separate an unknown duration from a duration of zero: std::nullopt leaves
  // the property out, 0 sends "0". Further down, "export" and "my-provider" are dropped because
  // they are not in their vocabularies, while the event and its other properties still go out.
  const Case cases[] = {
      {[&] { return track_recording_stopped(slot, std::nullopt); }, "recording_stopped", nlohmann::json::object()},
      {[&] { return track_recording_stopped(slot, 0); }, "recording_stopped", {{"duration_seconds", "0"}}},
      {[&] { return track_summary_generation_completed(slot, "openai", "gpt-4o", false, std::nullopt); },
       "summary_generation_completed",
       {{"model_provider", "openai"}, {"model_family", "openai"}, {"success", "false"}}},
      {[&] { return track_summary_generation_completed(slot, "ollama", "qwen3", true, 12); },
       "summary_generation_completed",
       {{"model_provider", "ollama"}, {"model_family", "qwen"}, {"success", "true"}, {"duration_seconds", "12"}}},
      {[&] { return track_model_changed(slot, {"ollama", "", "groq", "llama-3.3-70b"}); }, "model_changed",
       {{"old_provider", "ollama"}, {"new_provider", "groq"}, {"new_model_family", "llama"}}},
      {[&] { return track_feature_used(slot, "export"); }, "feature_used", nlohmann::json::object()},
      {[&] { return track_settings_changed(slot, "model_config"); }, "settings_changed",
       {{"setting_type", "model_config"}}},
      {[&] { return track_custom_prompt_used(slot, 240); }, "custom_prompt_used", {{"prompt_length", "240"}}},
      {[&] { return track_summary_regenerated(slot, "my-provider", "claude-3-haiku"); }, "summary_regenerated",
       {{"model_family", "claude"}}},
      {[&] { return track_summary_generation_started(slot, "builtin-ai", "gemma3:1b", 5000); },
       "summary_generation_started",
       {{"model_provider", "builtin-ai"}, {"model_family", "gemma"}, {"transcript_length", "5000"}}},
      {[&] { return track_meeting_ended(slot, meeting); }, "meeting_ended",
       {{"transcription_provider", "parakeet"}, {"summary_provider", "unknown"},
        {"transcription_model_family", "parakeet"}, {"summary_model_family", "custom"},
        {"active_duration_seconds", "42.25"}, {"pause_duration_seconds", "0"},
        {"system_audio_device_type", "Unknown"}, {"chunks_processed", "17"}, {"transcript_segments_count", "3"},
        {"had_fatal_error", "false"}}},
      {[&] { return track_meeting_ended(slot, timed); }, "meeting_ended",
       {{"transcription_provider", "parakeet"}, {"summary_provider", "ollama"},
        {"transcription_model_family", "parakeet"}, {"summary_model_family", "llama"},
        {"total_duration_seconds", "125"}, {"active_duration_seconds", "42.25"}, {"pause_duration_seconds", "0"},
        {"microphone_device_type", "Bluetooth"}, {"system_audio_device_type", "Unknown"},
        {"chunks_processed", "17"}, {"transcript_segments_count", "3"}, {"had_fatal_error", "true"}}},
  };
  // The calls are made in table order and the events are read back in that order. ASSERT stops at
  // the first failed call, since a missing event would shift all later comparisons.
  for (const auto& c : cases) ASSERT_TRUE(c.call()) << c.event;
  slot.flush(10s);

  auto events = server.events();
  // Twelve rows and the $identify make 13 events.
  ASSERT_EQ(events.size(), std::size(cases) + 1) << "the $identify and one event a call";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[i + 1].at("event"), cases[i].event);
    // Compares the whole object, so a property that should have been dropped fails the row just as
    // a missing one does.
    EXPECT_EQ(own_properties(events[i + 1]), cases[i].sent) << cases[i].event << " (call " << i << ")";
  }

  // After opting out nothing more is sent.
  slot.disable();
  EXPECT_FALSE(track_event(slot, "meeting_deleted"));
  // events is a copy taken before the slot was disabled, so equal sizes mean that the refused call
  // added nothing.
  EXPECT_EQ(server.events().size(), events.size());
}

// The default output of a stream would give 1e-05 and 1e+21 for two of these values. decimal_text
// writes the digits out in full, and a whole number such as 125.0 gets no decimal point.
TEST(AnalyticsCommands, NumbersAreTheirShortestDecimalTextWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {125.0, "125"}, {125.5, "125.5"}, {42.25, "42.25"}, {0.0, "0"}, {0.1, "0.1"}, {1e-5, "0.00001"},
      {1e21, "1000000000000000000000"}, {-3.5, "-3.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(decimal_text(value), text) << value;
}

}  // namespace
}  // namespace pelko::analytics
