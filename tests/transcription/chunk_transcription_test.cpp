// One segment through the real engines: the Parakeet fixture model (which
// reads "hello world." from three encoder frames) and a random-weight Whisper
// model (whose text means nothing, but whose confidence and partial flag
// follow the decode).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/chunk.hpp"
#include "transcription/engine_folder.hpp"

namespace pelko::transcription {
namespace {

using namespace testing;
namespace pt = parakeet_engine::testing;

// Records what a call emits: names[i] and payloads[i] belong to the same event. The callback
// captures this, so the Sink must outlive every emitter taken from it. The test shares one Sink
// between all its calls, so events add up across them.
struct Sink {
  std::vector<std::string> names;
  std::vector<nlohmann::json> payloads;
  EmitEvent emit() {
    return [this](const std::string& n, const nlohmann::json& p) {
      names.push_back(n);
      payloads.push_back(p);
    };
  }
};

TEST(ChunkTranscription, ParakeetAndWhisperSegmentsAndTheirFailures) {
  (void)data_dir();
  // The files must be in place before discover_models looks for them, and discovery comes before
  // load_model.
  place_parakeet_models({pt::kV3});
  ASSERT_TRUE(parakeet_engine::parakeet_init(*engine_slots().parakeet));
  auto parakeet = engine_slots().parakeet->engine();
  ASSERT_TRUE(parakeet->discover_models());
  ASSERT_TRUE(parakeet->load_model(pt::kV3));
  const TranscriptionEngine p(parakeet);
  Sink sink;

  auto hello = transcribe_chunk(p, {pt::samples_for_frames(3), audio::VAD_SAMPLE_RATE, 0.0, 1, audio::DeviceType::Microphone},
                                sink.emit(), {});
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->text, "hello world.");
  // Parakeet gives no confidence at all, so the optional stays empty rather than holding a zero.
  EXPECT_FALSE(hello->confidence);
  EXPECT_FALSE(hello->is_partial);

  // A 48 kHz segment is resampled to 16 kHz first: three frames' worth of audio.
  auto resampled =
      transcribe_chunk(p, {std::vector<float>(3 * 3 * 1280 + 3000, 0.1f), 48000, 0.0, 2, audio::DeviceType::Microphone},
                       sink.emit(), {});
  // 14520 samples at 48 kHz come down to about 4840 at 16 kHz: 3 * 1280 for the three frames and
  // 1000 over, well above the minimum of 1600.
  ASSERT_TRUE(resampled);
  EXPECT_EQ(resampled->text, "hello world.");

  auto empty = transcribe_chunk(p, {{}, audio::VAD_SAMPLE_RATE, 0.0, 3, audio::DeviceType::Microphone}, sink.emit(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Audio too short: 0 samples (minimum 1600)");
  // The sink has seen all three calls so far, so this shows that neither a success nor a segment
  // refused as too short emits an event.
  EXPECT_TRUE(sink.names.empty());

  // The wrapper p stays the same and shares the engine, so the next call meets the missing model
  // only when it transcribes.
  parakeet->unload_model();
  auto unloaded = transcribe_chunk(p, {pt::samples_for_frames(3), audio::VAD_SAMPLE_RATE, 0.0, 4, audio::DeviceType::Microphone},
                                   sink.emit(), {});
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().text(),
            "Transcription engine failed: No Parakeet model loaded. Please load a model first.");
  // Exactly one event, from this failure alone. It is an ASSERT because the lines below index
  // payloads[0].
  ASSERT_EQ(sink.names, std::vector<std::string>{"transcription-error"});
  EXPECT_EQ(sink.payloads[0]["userMessage"],
            "Transcription failed: Transcription engine failed: No Parakeet model loaded. Please load a model first.");
  EXPECT_EQ(sink.payloads[0]["actionable"], false);

  place_whisper_model("tiny");
  ASSERT_TRUE(whisper_engine::whisper_init(*engine_slots().whisper));
  auto whisper = engine_slots().whisper->engine();
  ASSERT_TRUE(whisper->discover_models());
  ASSERT_TRUE(whisper->load_model("tiny"));
  const TranscriptionEngine w(whisper);
  // 2 s is 32000 samples and is marked partial; 15 s is 240000 samples and is not. Only the length
  // differs between the two runs.
  for (auto [seconds, partial] : {std::pair{2.0, true}, std::pair{15.0, false}}) {
    SCOPED_TRACE(seconds);
    auto decoded = transcribe_chunk(
        w, {std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.05f), audio::VAD_SAMPLE_RATE, 0.0, 5,
            audio::DeviceType::Microphone},
        sink.emit(), [] { return std::optional<std::string>("en"); });
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_TRUE(decoded->confidence);
    // Random weights give no predictable value, so only the range is checked.
    EXPECT_GE(*decoded->confidence, 0.0f);
    EXPECT_LE(*decoded->confidence, 1.0f);
    EXPECT_EQ(decoded->is_partial, partial);
  }
}

}  // namespace
}  // namespace pelko::transcription
