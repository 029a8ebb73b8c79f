// The engine slot and the load, readiness and transcription command bodies.

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "fixtures/inference/whisper_model_file.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::whisper_engine {
namespace {

using namespace testing;

// Walks one engine slot through its states in order: empty, filled without a model file, ready, a
// refused load, a successful load and finally transcription. Each step relies on what the one
// before it left behind, so the blocks cannot be reordered. The events gather in one list, which
// is cleared before the successful load.
TEST(WhisperCommands, FromAnEmptySlotToALoadedStandInModel) {
  WhisperSlot slot;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  EmitEvent emit = [&](const std::string& e, const nlohmann::json& p) { events.emplace_back(e, p); };

  // Before the slot is filled nothing runs and nothing is emitted.
  EXPECT_EQ(whisper_load_model(slot, emit, "tiny").error().message(), "Whisper engine not initialized");
  EXPECT_EQ(whisper_validate_model_ready(slot).error().message(), "Whisper engine not initialized");
  EXPECT_EQ(whisper_transcribe_audio(slot, {}, std::nullopt).error().message(), "Whisper engine not initialized");
  EXPECT_TRUE(events.empty());

  // A stand-in model, trusted by the engine, not yet in its folder.
  pelko::testing::TempDir made("pelko-whisper-commands-model");
  const auto stand_in = made.file("ggml-tiny.bin");
  pelko::testing::write_whisper_model(stand_in, {pelko::testing::WhisperShape::tiny(), pelko::testing::WhisperWeights::F16, 5, true});
  // The override gives the engine the size and digest of the generated file, which discovery
  // compares before it calls a model available.
  const ManifestOverrides manifest = {{"tiny", {std::filesystem::file_size(stand_in), sha256_of(stand_in)}}};

  pelko::testing::TempDir dir("pelko-whisper-commands");
  auto engine = WhisperEngine::new_with_models_dir(dir.path(), manifest);
  ASSERT_TRUE(engine);
  // fill returns the engine the slot holds, so a second fill hands back the first engine and not
  // its argument.
  EXPECT_EQ(slot.fill(*engine), *engine);
  auto other = WhisperEngine::new_with_models_dir(dir.path());
  EXPECT_EQ(slot.fill(*other), *engine) << "the slot is never replaced";

  EXPECT_EQ(whisper_validate_model_ready(slot).error().message(),
            "No Whisper models are available. Please download a model to enable transcription.");

  // The file arrives after the engine was built, so readiness has to look at the folder again. It
  // also loads the model: tiny is the current one further down, before any load command has
  // succeeded.
  std::filesystem::copy_file(stand_in, dir.file("ggml-tiny.bin"));
  EXPECT_EQ(whisper_validate_model_ready(slot).value(), "tiny");
  EXPECT_TRUE(events.empty()) << "readiness emits no events";

  auto missing = whisper_load_model(slot, emit, "base");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to load model: Model base is not downloaded");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "model-loading-started");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"modelName", "base"}}));
  EXPECT_EQ(events[1].first, "model-loading-failed");
  EXPECT_EQ(events[1].second, (nlohmann::json{{"modelName", "base"}, {"error", missing.error().message()}}));
  // The refused load of base leaves the loaded model in place.
  EXPECT_EQ((*engine)->get_current_model(), "tiny");

  events.clear();
  ASSERT_TRUE(whisper_load_model(slot, emit, "tiny"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "model-loading-completed");

  EXPECT_EQ(whisper_transcribe_audio(slot, {}, std::nullopt).error().message(),
            "Transcription failed: Input sample buffer was empty.");
  // Two seconds of zeros at 16 kHz. Only success is checked, since silence promises no particular
  // text.
  std::vector<float> silence(16000 * 2, 0.0f);
  EXPECT_TRUE(whisper_transcribe_audio(slot, silence, std::string("auto")));
}

}  // namespace
}  // namespace pelko::whisper_engine
