/*
 * Converts audio chunks to and from strict JSON. Text is parsed first and then handed to the
 * reader for parsed values, so both entry points accept the same forms and give the same field
 * errors.
 */
#include "whisper_engine/audio_chunk.hpp"

namespace pelko::whisper_engine {

strict_json::Value AudioChunk::to_json() const {
  strict_json::Value j;
  j["id"] = id;
  strict_json::Value samples = strict_json::Value::array();
  for (float s : data) samples.push_back(strict_json::number(s));
  j["data"] = std::move(samples);
  j["sample_rate"] = sample_rate;
  j["start_time_ms"] = strict_json::number(start_time_ms);
  j["duration_ms"] = strict_json::number(duration_ms);
  return j;
}

// The reads stop at the first failure, so when several fields are bad only the earliest is
// reported. Their order matters for the array form: no key list is given to the field reader, so
// elements can be matched to fields only by the order of these calls.
Result<AudioChunk> read_audio_chunk(const strict_json::Value& value) {
  auto fields = strict_json::Fields::of(value, "struct AudioChunk", 5, /*positional=*/true);
  if (!fields) return fail(std::move(fields.error()));
  AudioChunk chunk;
  auto id = fields->required<uint32_t>("id");
  if (!id) return fail(std::move(id.error()));
  auto data = fields->required<std::vector<float>>("data");
  if (!data) return fail(std::move(data.error()));
  auto rate = fields->required<uint32_t>("sample_rate");
  if (!rate) return fail(std::move(rate.error()));
  auto start = fields->required<double>("start_time_ms");
  if (!start) return fail(std::move(start.error()));
  auto duration = fields->required<double>("duration_ms");
  if (!duration) return fail(std::move(duration.error()));
  chunk.id = *id;
  chunk.data = std::move(*data);
  chunk.sample_rate = *rate;
  chunk.start_time_ms = *start;
  chunk.duration_ms = *duration;
  return chunk;
}

Result<AudioChunk> parse_audio_chunk(std::string_view text) {
  auto value = strict_json::parse(text);
  if (!value) return fail(std::move(value.error()));
  return read_audio_chunk(*value);
}

}  // namespace pelko::whisper_engine
