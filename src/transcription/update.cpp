#include "transcription/update.hpp"

#include <atomic>
#include <string>

#include <fmt/format.h>

namespace pelko::transcription {
namespace {

// One counter for the whole process, by design: every update of every
// recording gets a sequence id of its own, so the segment ids built from them
// ("seg_<id>") never repeat while the program runs.
std::atomic<std::uint64_t> SEQUENCE_COUNTER{0};

// A float written in its own shortest form, then read as the double that the
// JSON number carries.
double shortest(float value) { return std::stod(fmt::format("{}", value)); }

}  // namespace

nlohmann::ordered_json to_json(const TranscriptUpdate& u) {
  nlohmann::ordered_json j;
  j["text"] = u.text;
  j["timestamp"] = u.timestamp;
  j["source"] = u.source;
  j["sequence_id"] = u.sequence_id;
  j["chunk_start_time"] = u.chunk_start_time;
  j["is_partial"] = u.is_partial;
  j["confidence"] = shortest(u.confidence);
  j["audio_start_time"] = u.audio_start_time;
  j["audio_end_time"] = u.audio_end_time;
  j["duration"] = u.duration;
  j["recording_id"] = u.recording_id;
  return j;
}

std::uint64_t next_sequence_id() { return SEQUENCE_COUNTER.fetch_add(1); }

std::string utc_time_of_day(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t s = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  return fmt::format("{:02}:{:02}:{:02}", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

TranscriptUpdate make_transcript_update(std::string text, std::optional<float> confidence, bool is_partial,
                                        double start, double duration, std::uint64_t recording_id,
                                        std::chrono::system_clock::time_point now) {
  TranscriptUpdate u;
  u.sequence_id = next_sequence_id();
  u.timestamp = utc_time_of_day(now);
  u.text = std::move(text);
  u.is_partial = is_partial;
  u.confidence = confidence.value_or(kDefaultConfidence);
  u.chunk_start_time = start;
  u.audio_start_time = start;
  u.duration = duration;
  u.audio_end_time = start + duration;
  u.recording_id = recording_id;
  return u;
}

nlohmann::ordered_json get_transcription_status() {
  return {{"chunks_in_queue", 0}, {"is_processing", false}, {"last_activity_ms", 0}};
}

}  // namespace pelko::transcription
