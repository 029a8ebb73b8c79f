/*
 * Shapes typed values into named text properties and passes them to the client held by an
 * AnalyticsSlot. The track_ functions for particular events all end in track_event(), which asks
 * the slot for its client and returns the slot's error when there is none. Their properties are
 * built before that question is asked, and a value without a usable form does not stop the event:
 * it is left out or written as text the filter refuses. The session and identity functions reach
 * the client in the same way.
 */
#include "analytics/commands.hpp"

#include <array>
#include <charconv>

namespace pelko::analytics {

namespace {

// The model's family under `key`, when the name has one.
void add_family(Properties& properties, std::string key, std::string_view model) {
  // The raw name stops here: only the bucket goes into the properties. A blank or overlong name,
  // or one with a control character, gives no family, and the key is then absent rather than
  // empty.
  if (auto family = classify_model_family(model)) properties.emplace(std::move(key), std::move(*family));
}

// These are the only two spellings the filter accepts for a boolean property.
std::string_view boolean_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string decimal_text(double value) {
  // Room for every finite double without an exponent: the largest has 309 digits, and the smallest
  // need up to 324 decimal places, which with a sign and "0." make 327 characters.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // The filter's number check refuses "nan", so the property would be dropped rather than sent
  // with a wrong number.
  if (ec != std::errc()) return "nan";
  return std::string(buffer.data(), end);
}

bool is_analytics_enabled(const AnalyticsSlot& slot) {
  // The slot is read once, so the null test and the call concern the same client.
  auto client = slot.client();
  return client && client->enabled();
}

bool is_analytics_session_active(const AnalyticsSlot& slot) {
  auto client = slot.client();
  return client && client->session_active();
}

Status identify_user(const AnalyticsSlot& slot, std::string_view user_id, const Properties& properties) {
  auto client = slot.require_client();
  if (!client) return fail(client.error());
  return (*client)->identify_user(user_id, properties);
}

Result<std::string> start_analytics_session(const AnalyticsSlot& slot, std::string_view user_id) {
  auto client = slot.require_client();
  if (!client) return fail(client.error());
  return (*client)->start_session(user_id);
}

Status end_analytics_session(const AnalyticsSlot& slot) {
  auto client = slot.require_client();
  if (!client) return fail(client.error());
  return (*client)->end_session();
}

Status track_event(const AnalyticsSlot& slot, std::string_view event, const Properties& properties) {
  auto client = slot.require_client();
  if (!client) return fail(client.error());
  return (*client)->track_event(event, properties);
}

Status track_feature_used(const AnalyticsSlot& slot, std::string_view feature_name) {
  return track_event(slot, "feature_used", {{"feature_name", std::string(feature_name)}});
}

Status track_settings_changed(const AnalyticsSlot& slot, std::string_view setting_type) {
  return track_event(slot, "settings_changed", {{"setting_type", std::string(setting_type)}});
}

Status track_recording_stopped(const AnalyticsSlot& slot, std::optional<std::uint64_t> duration_seconds) {
  Properties p;
  // An unknown duration leaves the property out, while a known one of 0 is sent as "0", so the two
  // stay distinct.
  if (duration_seconds) p.emplace("duration_seconds", std::to_string(*duration_seconds));
  return track_event(slot, "recording_stopped", p);
}

Status track_custom_prompt_used(const AnalyticsSlot& slot, std::uint64_t prompt_length) {
  return track_event(slot, "custom_prompt_used", {{"prompt_length", std::to_string(prompt_length)}});
}

Status track_summary_regenerated(const AnalyticsSlot& slot, std::string_view provider, std::string_view model) {
  // The provider goes in as given, to be judged by the filter; only the model is reduced here.
  Properties p{{"model_provider", std::string(provider)}};
  add_family(p, "model_family", model);
  return track_event(slot, "summary_regenerated", p);
}

Status track_model_changed(const AnalyticsSlot& slot, const ModelChange& change) {
  Properties p{{"old_provider", change.old_provider}, {"new_provider", change.new_provider}};
  // Each side is classified on its own: when the old model's name is blank, old_model_family is
  // missing and new_model_family can still be sent.
  add_family(p, "old_model_family", change.old_model);
  add_family(p, "new_model_family", change.new_model);
  return track_event(slot, "model_changed", p);
}

Status track_summary_generation_started(const AnalyticsSlot& slot, std::string_view provider, std::string_view model,
                                        std::uint64_t transcript_length) {
  Properties p{{"model_provider", std::string(provider)}, {"transcript_length", std::to_string(transcript_length)}};
  add_family(p, "model_family", model);
  return track_event(slot, "summary_generation_started", p);
}

Status track_summary_generation_completed(const AnalyticsSlot& slot, std::string_view provider,
                                          std::string_view model, bool success,
                                          std::optional<std::uint64_t> duration_seconds) {
  // The outcome is present in both cases, so a failed generation is reported too, with "false".
  Properties p{{"model_provider", std::string(provider)}, {"success", std::string(boolean_text(success))}};
  add_family(p, "model_family", model);
  if (duration_seconds) p.emplace("duration_seconds", std::to_string(*duration_seconds));
  return track_event(slot, "summary_generation_completed", p);
}

// Needs no slot and sends nothing, so the properties can be built without a client. For a
// recording with no total and 0.0 active seconds, total_duration_seconds is absent while
// active_duration_seconds is "0".
Properties meeting_ended_properties(const MeetingEnded& m) {
  Properties p{{"transcription_provider", m.transcription_provider}, {"summary_provider", m.summary_provider}};
  add_family(p, "transcription_model_family", m.transcription_model);
  add_family(p, "summary_model_family", m.summary_model);
  if (m.total_duration_seconds) p.emplace("total_duration_seconds", decimal_text(*m.total_duration_seconds));
  p.emplace("active_duration_seconds", decimal_text(m.active_duration_seconds));
  p.emplace("pause_duration_seconds", decimal_text(m.pause_duration_seconds));
  p.emplace("microphone_device_type", m.microphone_device_type);
  p.emplace("system_audio_device_type", m.system_audio_device_type);
  p.emplace("chunks_processed", std::to_string(m.chunks_processed));
  p.emplace("transcript_segments_count", std::to_string(m.transcript_segments_count));
  p.emplace("had_fatal_error", std::string(boolean_text(m.had_fatal_error)));
  return p;
}

Status track_meeting_ended(const AnalyticsSlot& slot, const MeetingEnded& meeting) {
  return track_event(slot, "meeting_ended", meeting_ended_properties(meeting));
}

}  // namespace pelko::analytics
