// The decoding settings whisper.cpp is given: a recording's speech segments
// and every other transcription differ only in their temperature.

#include <gtest/gtest.h>

#include "whisper_engine/decoding.hpp"

namespace pelko::whisper_engine {
namespace {

TEST(WhisperDecoding, SegmentsOfARecordingDecodeAtTemperatureTwoTenths) {
  const LanguageChoice german = choose_language(std::string("de"));
  const struct {
    const char* name;
    DecodeFor use;
    float temperature;
  } cases[] = {
      {"a recording's speech segment", DecodeFor::RecordingSegment, 0.2f},
      {"an audio file or the transcription command", DecodeFor::Audio, 0.3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const whisper_full_params p = decoding_params(german, c.use);
    EXPECT_FLOAT_EQ(p.temperature, c.temperature);
    // Everything else is the same for both.
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(p.beam_search.beam_size, 2);
    EXPECT_FLOAT_EQ(p.beam_search.patience, 1.0f);
    EXPECT_STREQ(p.language, "de");
    EXPECT_FALSE(p.translate);
    EXPECT_TRUE(p.no_timestamps);
    EXPECT_FALSE(p.single_segment);
    EXPECT_TRUE(p.token_timestamps);
    EXPECT_EQ(p.max_len, 200);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_TRUE(p.suppress_nst);
    EXPECT_FLOAT_EQ(p.max_initial_ts, 1.0f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.55f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);  // whisper.cpp's own
  }
  EXPECT_FLOAT_EQ(decoding_params(german).temperature, 0.3f);
}

}  // namespace
}  // namespace pelko::whisper_engine
