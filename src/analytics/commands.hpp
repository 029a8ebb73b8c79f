#pragma once
// What the analytics commands do, on the application's slot. Every operation
// but the slot's own answers "Analytics client not initialized" while the
// slot is empty (the two queries answer false instead). Events whose
// properties come from typed values format them here: whole numbers as
// decimal digits, other numbers as the shortest decimal text that reads back
// the same (no exponent; 125.0 is "125"), booleans as "true" or "false", and
// model names only as their family bucket (left out when there is none).
// The pipeline then drops whatever the catalogue refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics_slot.hpp"
#include "analytics/event_filter.hpp"
#include "platform/base/result.hpp"

namespace pelko::analytics {

bool is_analytics_enabled(const AnalyticsSlot& slot);
bool is_analytics_session_active(const AnalyticsSlot& slot);
Status identify_user(const AnalyticsSlot& slot, std::string_view user_id, const Properties& properties);
// The new session's id.
Result<std::string> start_analytics_session(const AnalyticsSlot& slot, std::string_view user_id);
Status end_analytics_session(const AnalyticsSlot& slot);
// Also the body of the commands that send one named event without properties.
Status track_event(const AnalyticsSlot& slot, std::string_view event, const Properties& properties = {});

Status track_feature_used(const AnalyticsSlot& slot, std::string_view feature_name);
Status track_settings_changed(const AnalyticsSlot& slot, std::string_view setting_type);
Status track_recording_stopped(const AnalyticsSlot& slot, std::optional<std::uint64_t> duration_seconds);
Status track_custom_prompt_used(const AnalyticsSlot& slot, std::uint64_t prompt_length);
Status track_summary_regenerated(const AnalyticsSlot& slot, std::string_view provider, std::string_view model);

struct ModelChange {
  std::string old_provider;
  std::string old_model;
  std::string new_provider;
  std::string new_model;
};
Status track_model_changed(const AnalyticsSlot& slot, const ModelChange& change);

Status track_summary_generation_started(const AnalyticsSlot& slot, std::string_view provider, std::string_view model,
                                        std::uint64_t transcript_length);
Status track_summary_generation_completed(const AnalyticsSlot& slot, std::string_view provider,
                                          std::string_view model, bool success,
                                          std::optional<std::uint64_t> duration_seconds);

// What a stopped recording reports ("meeting_ended").
struct MeetingEnded {
  std::string transcription_provider;
  std::string transcription_model;
  std::string summary_provider;
  std::string summary_model;
  std::optional<double> total_duration_seconds;  // none when the recording never started
  double active_duration_seconds = 0.0;
  double pause_duration_seconds = 0.0;
  std::string microphone_device_type;  // "Bluetooth", "Wired" or "Unknown"
  std::string system_audio_device_type;
  std::uint64_t chunks_processed = 0;
  std::uint64_t transcript_segments_count = 0;
  bool had_fatal_error = false;
};
Properties meeting_ended_properties(const MeetingEnded& meeting);
Status track_meeting_ended(const AnalyticsSlot& slot, const MeetingEnded& meeting);

// A number as the shortest decimal text that reads back the same, without an
// exponent ("125", "125.5", "0.0001"); "inf" or "nan" for what is not finite,
// which the pipeline refuses.
std::string decimal_text(double value);

}  // namespace pelko::analytics
