#pragma once
// One piece of audio handed to the parallel processor, and its JSON forms: an
// object with the five keys below, or an array of the five values in this
// order.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::whisper_engine {

struct AudioChunk {
  uint32_t id = 0;            // the key of the processor's records
  std::vector<float> data;    // mono samples, handed to the engine unchanged
  uint32_t sample_rate = 0;   // carried, not consulted
  double start_time_ms = 0;   // start in the source audio
  double duration_ms = 0;     // length; used in a log line

  // The object form, keys in field order.
  strict_json::Value to_json() const;
};

// Reads the object form (all five keys required, "missing field `k`"; other
// keys ignored) or the array form (exactly five elements). `id` and
// `sample_rate` take integers 0 to 4294967295; the samples and the times any
// number.
Result<AudioChunk> read_audio_chunk(const strict_json::Value& value);
// Parses a chunk from text; a key given twice is refused ("duplicate field `k`").
Result<AudioChunk> parse_audio_chunk(std::string_view text);

}  // namespace pelko::whisper_engine
