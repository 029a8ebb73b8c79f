// The analytics commands.
#include <string_view>
#include <utility>
#include <vector>

#include "shell/commands/rows.hpp"
#include "analytics/commands.hpp"
#include "shell/services.hpp"

namespace pelko::commands {
namespace {

// The application's analytics slot, or the dispatch error naming the services.
Arg<std::shared_ptr<analytics::AnalyticsSlot>> analytics_slot(const Call& c) {
  // The services lookup can fail, so the result is tested before it is dereferenced. Each handler
  // below goes through this helper when it is called, not while the table is being built, so
  // building the table needs no services.
  auto services = c.services();
  // Passes the lookup's own error on unchanged, so all the commands report missing services in the
  // same way.
  if (!services) return std::unexpected(services.error());
  // The slot comes back as a shared_ptr by value, so a handler holds its own share in it until it
  // returns.
  return (*services)->analytics;
}

}  // namespace

// The analytics commands: opt-in and opt-out, identity and sessions, and the
// events. Each answers at once; sending is the capture client's.
std::vector<Command> analytics_commands() {
  using namespace analytics;
  // Each row pairs a command name with its mode and a handler. The handlers in this list capture
  // nothing and take what they need from the Call. Keys such as "userId" must match what the
  // caller sends, so renaming a local variable is harmless but renaming a key breaks callers.
  std::vector<Command> t = {
      {"init_analytics", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         slot->init();
         // There is no result to report, so the reply is an empty value.
         return nullptr;
       }},
      {"disable_analytics", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         slot->disable();
         return nullptr;
       }},
      {"is_analytics_enabled", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         // The answer itself is the reply, so it is returned directly instead of going through
         // reply_of like the identify, session and tracking results.
         return is_analytics_enabled(*slot);
       }},
      {"is_analytics_session_active", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         return is_analytics_session_active(*slot);
       }},
      {"identify_user", Mode::Async,
       [](Call& c) -> Reply {
         // Arguments are read before the slot is fetched, and the other commands with arguments
         // keep this order, so a bad argument is met before missing services are.
         PELKO_ARG(user, c.text("userId"));
         PELKO_ARG(properties, c.optional_text_object("properties"));
         PELKO_ARG(slot, analytics_slot(c));
         // Properties may be left out of the call. An absent object becomes an empty Properties,
         // so identify_user gets a set either way.
         return reply_of(identify_user(*slot, user, properties.value_or(Properties{})));
       }},
      {"start_analytics_session", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(user, c.text("userId"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(start_analytics_session(*slot, user));
       }},
      {"end_analytics_session", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(end_analytics_session(*slot));
       }},
      {"track_event", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(event, c.text("eventName"));
         PELKO_ARG(properties, c.optional_text_object("properties"));
         PELKO_ARG(slot, analytics_slot(c));
         // The caller chooses the event name here, unlike the fixed names in kPlainEvents. Absent
         // properties become an empty set.
         return reply_of(track_event(*slot, event, properties.value_or(Properties{})));
       }},
      {"track_feature_used", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(feature, c.text("featureName"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_feature_used(*slot, feature));
       }},
      {"track_settings_changed", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(setting, c.text("settingType"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_settings_changed(*slot, setting));
       }},
      {"track_recording_stopped", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(duration, c.optional_u64("durationSeconds"));
         PELKO_ARG(slot, analytics_slot(c));
         // The duration is handed over still optional, with no default filled in, so a recording
         // of 0 seconds stays distinct from one whose length was not given.
         return reply_of(track_recording_stopped(*slot, duration));
       }},
      {"track_custom_prompt_used", Mode::Async,
       [](Call& c) -> Reply {
         // Only the length of the prompt is read from the call, not its text.
         PELKO_ARG(length, c.u64("promptLength"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_custom_prompt_used(*slot, length));
       }},
      {"track_summary_regenerated", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_summary_regenerated(*slot, provider, model));
       }},
      {"track_model_changed", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(old_provider, c.text("oldProvider"));
         PELKO_ARG(old_model, c.text("oldModel"));
         PELKO_ARG(new_provider, c.text("newProvider"));
         PELKO_ARG(new_model, c.text("newModel"));
         PELKO_ARG(slot, analytics_slot(c));
         // These four values are matched by position: old provider, old model, new provider, new
         // model. All are read as text, so swapping two of them would still compile and would
         // report the change wrongly.
         return reply_of(track_model_changed(*slot, {old_provider, old_model, new_provider, new_model}));
       }},
      {"track_summary_generation_started", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(length, c.u64("transcriptLength"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_summary_generation_started(*slot, provider, model, length));
       }},
      {"track_summary_generation_completed", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(success, c.boolean("success"));
         // The success flag is required but the duration is not, so a completion can be reported
         // without a time, whether it succeeded or failed.
         PELKO_ARG(duration, c.optional_u64("durationSeconds"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_summary_generation_completed(*slot, provider, model, success, duration));
       }},
      {"track_meeting_ended", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(transcription_provider, c.text("transcriptionProvider"));
         PELKO_ARG(transcription_model, c.text("transcriptionModel"));
         PELKO_ARG(summary_provider, c.text("summaryProvider"));
         PELKO_ARG(summary_model, c.text("summaryModel"));
         // Only the total duration may be absent; the active and pause durations are required.
         // Durations are read as general numbers, while the chunk and segment counts further down
         // are read as unsigned integers.
         PELKO_ARG(total, c.optional_number("totalDurationSeconds"));
         PELKO_ARG(active, c.number("activeDurationSeconds"));
         PELKO_ARG(pause, c.number("pauseDurationSeconds"));
         PELKO_ARG(microphone, c.text("microphoneDeviceType"));
         PELKO_ARG(system_audio, c.text("systemAudioDeviceType"));
         PELKO_ARG(chunks, c.u64("chunksProcessed"));
         PELKO_ARG(segments, c.u64("transcriptSegmentsCount"));
         PELKO_ARG(fatal, c.boolean("hadFatalError"));
         PELKO_ARG(slot, analytics_slot(c));
         // Naming the fields keeps the many text values from being mixed up. The names must stay
         // in the order the struct declares them, and a field dropped from this list would
         // silently take its default.
         return reply_of(track_meeting_ended(*slot, {.transcription_provider = transcription_provider,
                                                     .transcription_model = transcription_model,
                                                     .summary_provider = summary_provider,
                                                     .summary_model = summary_model,
                                                     .total_duration_seconds = total,
                                                     .active_duration_seconds = active,
                                                     .pause_duration_seconds = pause,
                                                     .microphone_device_type = microphone,
                                                     .system_audio_device_type = system_audio,
                                                     .chunks_processed = chunks,
                                                     .transcript_segments_count = segments,
                                                     .had_fatal_error = fatal}));
       }},
  };
  // The commands that send one named event without properties.
  constexpr std::pair<std::string_view, std::string_view> kPlainEvents[] = {
      {"track_meeting_started", "meeting_started"},
      {"track_recording_started", "recording_started"},
      {"track_meeting_deleted", "meeting_deleted"},
      {"track_analytics_transparency_viewed", "analytics_transparency_viewed"},
      {"track_analytics_enabled", "analytics_enabled"},
      {"track_analytics_disabled", "analytics_disabled"},
      {"track_daily_active_user", "daily_active_user"},
      {"track_user_first_launch", "user_first_launch"},
  };
  // Adds one command per pair. The first pair, for example, gives a command called
  // track_meeting_started that sends the event meeting_started.
  for (const auto& [name, event] : kPlainEvents) {
    // The event is captured by value because the handler outlives both the loop and the local
    // array. The copied string_view stays valid since it points at a string literal, whereas a
    // reference capture would dangle once this function returns.
    t.push_back({name, Mode::Async, [event](Call& c) -> Reply {
                   PELKO_ARG(slot, analytics_slot(c));
                   // No argument is read from the call, and track_event is used without a
                   // properties argument.
                   return reply_of(track_event(*slot, event));
                 }});
  }
  // The 17 rows written out above come first, followed by the 8 built from kPlainEvents, 25 in
  // all.
  return t;
}

}  // namespace pelko::commands
