#pragma once
// One transcript segment as the interface exchanges it. `timestamp` is the
// display time the interface produced (no format imposed); the three numbers
// are seconds from the start of the recording (`duration`: seconds of length).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pelko::database::repositories {

struct TranscriptSegment {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;

  bool operator==(const TranscriptSegment&) const = default;
};

// {"id","text","timestamp","audio_start_time","audio_end_time","duration"} in
// this order; an absent number has no key at all (not null).
nlohmann::ordered_json to_json(const TranscriptSegment& segment);

}  // namespace pelko::database::repositories
