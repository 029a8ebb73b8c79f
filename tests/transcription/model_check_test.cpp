// The model check a recording start runs, on the real engines in the slots
// of the test process, with random-weight Whisper models in a models folder
// of the test's own.

#include <string>

#include <gtest/gtest.h>

#include "transcription/engine_folder.hpp"
#include "transcription/model_check.hpp"

namespace pelko::transcription {
namespace {

using namespace testing;

// Goes from an empty models folder to two placed models and then to a loaded one; each stage
// relies on the state the one before left in the shared slots.
TEST(TranscriptionModelCheck, WhisperLoadsTheConfiguredModelElseTheFirstAvailableAndKeepsALoadedOne) {
  (void)data_dir();
  // Nothing downloaded: the check creates the engine and refuses.
  ScriptedReader none{{saved("localWhisper", "tiny")}};
  auto refused = validate_transcription_model(engine_slots(), none.reader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "No Whisper models are available. Please download a model to enable transcription.");
  ASSERT_NE(engine_slots().whisper->engine(), nullptr) << "the check created the engine";
  // The first read decides the provider and the second the model, even when there is no model to
  // choose.
  EXPECT_EQ(none.calls, 2);

  // Catalogue order: tiny comes first, tiny-q5_1 later.
  place_whisper_model("tiny-q5_1");
  // Placed in the reverse of catalogue order, so a fall-back to "tiny" does not come from the
  // order of arrival.
  place_whisper_model("tiny");
  struct Case {
    const char* what;
    Config second_read;
    const char* loaded;
  };
  // The first read is the same in every row, so only the second decides. The fourth row names a
  // downloaded Whisper model under another provider, and its name is not used: "tiny" is loaded.
  const Case cases[] = {
      {"the configured model", saved("localWhisper", "tiny-q5_1"), "tiny-q5_1"},
      {"a configured model not downloaded falls back to the first available", saved("localWhisper", "medium"), "tiny"},
      {"an empty model falls back", saved("localWhisper", ""), "tiny"},
      {"another provider on the second read falls back", saved("parakeet", "tiny-q5_1"), "tiny"},
      {"a failed second read falls back", fail(std::string("Failed to get transcript config: locked")), "tiny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the model from the previous row would be accepted as it is, and the second read
    // would never happen.
    engine_slots().whisper->engine()->unload_model();
    ScriptedReader reader{{saved("localWhisper", "tiny-q5_1"), c.second_read}};
    ASSERT_TRUE(validate_transcription_model(engine_slots(), reader.reader()));
    EXPECT_EQ(engine_slots().whisper->engine()->get_current_model(), c.loaded);
    EXPECT_EQ(reader.calls, 2);
  }

  // A loaded model is accepted whatever the settings say, after one read.
  ScriptedReader loaded{{saved("localWhisper", "tiny-q5_1")}};
  // The last row left "tiny" loaded while the settings now name "tiny-q5_1". The check passes
  // without swapping models.
  ASSERT_TRUE(validate_transcription_model(engine_slots(), loaded.reader()));
  EXPECT_EQ(engine_slots().whisper->engine()->get_current_model(), "tiny");
  EXPECT_EQ(loaded.calls, 1);

}

// No Parakeet model is placed here, so each row that leads to Parakeet shows its choice through
// the error about missing models.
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
      {"a failed read: Parakeet", fail(std::string("Failed to get transcript config: x")), no_parakeet},
      {"Parakeet saved", saved("parakeet", "parakeet-tdt-0.6b-v2-int8"), no_parakeet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReader reader{{c.first_read}};
    auto r = validate_transcription_model(engine_slots(), reader.reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Holds only if nothing earlier in the process has created a Whisper engine, which the test
  // above does. The Parakeet engine, in contrast, is created even though the check then finds no
  // model.
  EXPECT_EQ(engine_slots().whisper->engine(), nullptr) << "no Whisper engine for a Parakeet check";
  EXPECT_NE(engine_slots().parakeet->engine(), nullptr);
}

}  // namespace
}  // namespace pelko::transcription
