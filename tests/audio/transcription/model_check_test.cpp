// The model check a recording start runs, on the real engines and their
// process-wide slots, with random-weight Whisper models in a models folder of
// the test's own.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/transcription/model_check.hpp"
#include "inference/whisper_model_file.hpp"
#include "parakeet_engine/commands.hpp"
#include "shell/verify.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::audio::transcription {
namespace {

namespace fs = std::filesystem;
using Config = std::expected<std::optional<TranscriptConfig>, std::string>;

// One data folder for the whole binary: the engines' slots are filled once
// per process, on the folder recorded first.
const fs::path& data_dir() {
  static pelko::testing::TempDir* dir = [] {
    auto* d = new pelko::testing::TempDir("pelko-model-check");
    whisper_engine::set_models_directory(d->path());
    parakeet_engine::set_parakeet_models_directory(d->path());
    return d;
  }();
  return dir->path();
}

// Puts a random-weight model under a catalogue name and trusts it.
// (The published shapes, so that the file has the size discovery expects.)
void place_whisper_model(const std::string& name, pelko::testing::WhisperWeights weights,
                         std::map<std::string, whisper_engine::ManifestOverride>& manifest) {
  const fs::path file = data_dir() / "models" / ("ggml-" + name + ".bin");
  pelko::testing::write_whisper_model(file, {pelko::testing::WhisperShape::tiny(), weights, 7, true});
  manifest[name] = {fs::file_size(file), shell::sha256_of_file(file).value()};
  whisper_engine::override_trusted_whisper_models(manifest);
}

// A reader answering `answers` in turn (the last one from then on), counting its calls.
struct ScriptedReader {
  std::vector<Config> answers;
  int calls = 0;
  TranscriptConfigReader reader() {
    return [this]() -> Config { return answers[std::min<std::size_t>(calls++, answers.size() - 1)]; };
  }
};

Config saved(std::string provider, std::string model) { return TranscriptConfig{std::move(provider), std::move(model)}; }

TEST(TranscriptionModelCheck, WhisperLoadsTheConfiguredModelElseTheFirstAvailableAndKeepsALoadedOne) {
  (void)data_dir();
  std::map<std::string, whisper_engine::ManifestOverride> manifest;

  // Nothing downloaded: the check creates the engine and refuses.
  ScriptedReader none{{saved("localWhisper", "tiny")}};
  auto refused = validate_transcription_model(none.reader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No Whisper models are available. Please download a model to enable transcription.");
  ASSERT_NE(whisper_engine::whisper_engine_slot(), nullptr) << "the check created the engine";
  EXPECT_EQ(none.calls, 2);

  // Catalogue order: tiny comes first, tiny-q5_1 later.
  place_whisper_model("tiny-q5_1", pelko::testing::WhisperWeights::Q5_1, manifest);
  place_whisper_model("tiny", pelko::testing::WhisperWeights::F16, manifest);
  struct Case {
    const char* what;
    Config second_read;
    const char* loaded;
  };
  const Case cases[] = {
      {"the configured model", saved("localWhisper", "tiny-q5_1"), "tiny-q5_1"},
      {"a configured model not downloaded falls back to the first available", saved("localWhisper", "medium"), "tiny"},
      {"an empty model falls back", saved("localWhisper", ""), "tiny"},
      {"another provider on the second read falls back", saved("parakeet", "tiny-q5_1"), "tiny"},
      {"a failed second read falls back", std::unexpected(std::string("Failed to get transcript config: locked")),
       "tiny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    whisper_engine::whisper_engine_slot()->unload_model();
    ScriptedReader reader{{saved("localWhisper", "tiny-q5_1"), c.second_read}};
    ASSERT_TRUE(validate_transcription_model(reader.reader()));
    EXPECT_EQ(whisper_engine::whisper_engine_slot()->get_current_model(), c.loaded);
    EXPECT_EQ(reader.calls, 2);
  }

  // A loaded model is accepted whatever the settings say, after one read.
  ScriptedReader loaded{{saved("localWhisper", "tiny-q5_1")}};
  ASSERT_TRUE(validate_transcription_model(loaded.reader()));
  EXPECT_EQ(whisper_engine::whisper_engine_slot()->get_current_model(), "tiny");
  EXPECT_EQ(loaded.calls, 1);

  whisper_engine::override_trusted_whisper_models({});
}

TEST(TranscriptionModelCheck, ProviderChoiceAndParakeetWithoutModels) {
  (void)data_dir();
  const std::string no_parakeet =
      "No Parakeet models are available. Please download a model to enable fast transcription.";
  struct Case {
    const char* what;
    Config first_read;
    std::string error;
  };
  const Case cases[] = {
      {"an unsupported provider", saved("deepgram", "nova"),
       "Provider 'deepgram' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'."},
      {"the provider is compared exactly", saved("localwhisper", "base"),
       "Provider 'localwhisper' is not supported for local transcription. Please select 'localWhisper' or "
       "'parakeet'."},
      {"nothing saved: Parakeet", Config(std::nullopt), no_parakeet},
      {"a failed read: Parakeet", std::unexpected(std::string("Failed to get transcript config: x")), no_parakeet},
      {"Parakeet saved", saved("parakeet", "parakeet-tdt-0.6b-v2-int8"), no_parakeet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReader reader{{c.first_read}};
    auto r = validate_transcription_model(reader.reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(whisper_engine::whisper_engine_slot(), nullptr) << "no Whisper engine for a Parakeet check";
  EXPECT_NE(parakeet_engine::parakeet_engine_slot(), nullptr);
}

}  // namespace
}  // namespace pelko::audio::transcription
