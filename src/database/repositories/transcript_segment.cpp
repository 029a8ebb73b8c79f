/*
 * Serializes a transcript segment to JSON; insertion order sets the key order.
 */
#include "database/repositories/transcript_segment.hpp"

namespace pelko::database::repositories {

nlohmann::ordered_json to_json(const TranscriptSegment& segment) {
  nlohmann::ordered_json j;
  j["id"] = segment.id;
  j["text"] = segment.text;
  j["timestamp"] = segment.timestamp;
  // Tests presence, not value: a start of 0.0 is still written.
  if (segment.audio_start_time) j["audio_start_time"] = *segment.audio_start_time;
  if (segment.audio_end_time) j["audio_end_time"] = *segment.audio_end_time;
  if (segment.duration) j["duration"] = *segment.duration;
  return j;
}

}  // namespace pelko::database::repositories
