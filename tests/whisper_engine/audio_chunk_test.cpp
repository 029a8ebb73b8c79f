// Reading an audio chunk from its object and array forms, and writing it back.

#include "whisper_engine/audio_chunk.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelko::whisper_engine {
namespace {

// Feeds JSON texts to parse_audio_chunk and checks the chunk or the refusal that comes back. One
// test takes an object, a reordered object with an extra key and a positional array through the
// same checks, then writes each back to a single form. The other goes through texts that must fail
// and the edges of the integer ranges.
TEST(AudioChunk, BothFormsReadTheSameChunkAndItWritesBackInKeyOrder) {
  const std::vector<std::string> texts = {
      R"({"id": 7, "data": [0.5, -1, 0.25], "sample_rate": 16000, "start_time_ms": 1500, "duration_ms": 250.5})",
      R"({"duration_ms": 250.5, "extra": true, "start_time_ms": 1500.0, "sample_rate": 16000, "data": [0.5, -1, 0.25], "id": 7})",
      R"([7, [0.5, -1, 0.25], 16000, 1500, 250.5])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto chunk = parse_audio_chunk(text);
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->id, 7u);
    // These samples are exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(chunk->data, (std::vector<float>{0.5f, -1.0f, 0.25f}));
    EXPECT_EQ(chunk->sample_rate, 16000u);
    EXPECT_EQ(chunk->start_time_ms, 1500.0);
    EXPECT_EQ(chunk->duration_ms, 250.5);
    // The output is an object whichever form was read. The extra key is gone, and whole numbers in
    // floating fields gain a decimal: -1 becomes -1.0.
    EXPECT_EQ(strict_json::dump(chunk->to_json()).value(),
              R"({"id":7,"data":[0.5,-1.0,0.25],"sample_rate":16000,"start_time_ms":1500.0,"duration_ms":250.5})");
  }
}

TEST(AudioChunk, RefusalsNameTheFieldOrTheLength) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A null counts as a missing field, a repeated key is refused even though its values could be
  // read, and an array must have exactly five elements.
  const std::vector<Case> cases = {
      {R"({"id": 1, "data": [], "start_time_ms": 0, "duration_ms": 0})", "missing field `sample_rate`"},
      {R"({"id": 1, "data": [], "sample_rate": 16000, "start_time_ms": 0, "duration_ms": null})",
       "missing field `duration_ms`"},
      {R"({"id": 1, "id": 2, "data": [], "sample_rate": 16000, "start_time_ms": 0, "duration_ms": 0})",
       "duplicate field `id`"},
      {R"([1, [], 16000, 0])", "invalid length 4, expected struct AudioChunk with 5 elements"},
      {R"([1, [], 16000, 0, 0, 0])", "invalid length 6, expected struct AudioChunk with 5 elements"},
      {R"("chunk")", "invalid type: string, expected struct AudioChunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto chunk = parse_audio_chunk(c.text);
    ASSERT_FALSE(chunk);
    EXPECT_NE(chunk.error().long_form().find(c.error), std::string::npos) << chunk.error();
  }
  // Identifiers and rates are unsigned 32-bit.
  for (const char* text : {R"([4294967296, [], 1, 0, 0])", R"([-1, [], 1, 0, 0])", R"([1, [], 1.5, 0, 0])"}) {
    // 4294967296 is one past the 32-bit maximum, -1 lies below zero and 1.5 is not whole.
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_audio_chunk(text));
  }
  // The maximum itself is accepted for both fields, and the floating fields take integers,
  // negatives and exponents.
  EXPECT_TRUE(parse_audio_chunk(R"([4294967295, [1e3], 4294967295, -5, 1e2])"));
}

}  // namespace
}  // namespace pelko::whisper_engine
