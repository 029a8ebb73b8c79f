// The choice of a recording's engine when its transcription task starts,
// after the start's model check, on the real engines and the test
// process's slots: random-weight Whisper models and the Parakeet fixture model.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/engine.hpp"
#include "transcription/engine_folder.hpp"

namespace pelko::transcription {
namespace {

using namespace testing;
namespace pt = parakeet_engine::testing;

// One row of the tables, played by run(). A reader repeats its last answer, so a single entry
// serves any number of reads, while two entries make the settings change between the first read
// and the second. The select list needs at least one entry, because ScriptedReader indexes up to
// answers.size() - 1.
struct Case {
  const char* what;
  std::function<void()> setup;
  // The saved settings as the start's model check reads them; no check when empty.
  std::vector<Config> check;
  std::string check_error;  // empty: the check passes
  // The saved settings as the task's engine selection reads them.
  std::vector<Config> select;
  // "Whisper (direct)" or "Parakeet (direct)" and its model, or the failure text.
  std::string engine;
  std::string result;
};

// Gives each case a start without loaded models. A slot has no engine until something initialises
// it, hence the null checks. Engines and model files stay, so later cases build on what earlier
// ones left.
void unload_all() {
  if (auto w = engine_slots().whisper->engine()) w->unload_model();
  if (auto p = engine_slots().parakeet->engine()) p->unload_model();
}

// A failed ASSERT here leaves only this helper; the case that called it still runs on, with the
// failure recorded.
void load_whisper(const std::string& name) {
  ASSERT_TRUE(whisper_engine::whisper_init(*engine_slots().whisper));
  auto engine = engine_slots().whisper->engine();
  ASSERT_TRUE(engine->discover_models());
  ASSERT_TRUE(engine->load_model(name));
}

// "base" shows as downloading at 40 %: a partial file and the engine's record
// of the download.
void base_downloading() {
  // Writes 1.5 MiB of zeros. The temporary stream closes at the end of the statement, so the whole
  // file is on disk before discovery runs.
  const auto file = data_dir() / "models" / "ggml-base.bin";
  std::ofstream(file, std::ios::binary) << std::string(1536 * 1024, '\0');
  // Needs a Whisper engine in the slot, so load_whisper has to run first. The status is set after
  // discovery, so that this scan cannot replace it.
  auto engine = engine_slots().whisper->engine();
  ASSERT_TRUE(engine->discover_models());
  (*engine->available_models()->write())["base"].status = whisper_engine::ModelStatus::downloading(40);
}

// Plays a case in the order of a recording start: unload, setup, model check, then engine
// selection. A fatal failure returns from this function only, so the loops go on with the next
// case.
void run(const Case& c) {
  SCOPED_TRACE(c.what);
  unload_all();
  if (c.setup) c.setup();
  if (!c.check.empty()) {
    ScriptedReader check{c.check};
    auto checked = validate_transcription_model(engine_slots(), check.reader());
    if (c.check_error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.check_error);
    }
  }
  // Selection gets a reader of its own, starting again at the first answer, and it runs even after
  // a check that refused as expected. That is how the 'deepgram' row sees both error texts.
  ScriptedReader select{c.select};
  auto engine = get_or_init_transcription_engine(engine_slots(), select.reader());
  if (c.engine.empty()) {
    ASSERT_FALSE(engine) << "selected " << engine->label();
    EXPECT_EQ(engine.error().message(), c.result);
    return;
  }
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->label(), c.engine);
  // The label alone would not show that the engine is ready, so the loaded state and the model's
  // name are checked too.
  EXPECT_TRUE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), c.result);
}

TEST(TranscriptionEngineSelection, TheSavedSettingsChooseTheEngineAndItsModel) {
  (void)data_dir();
  const std::string unsupported_check =
      "Provider 'deepgram' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.";
  // These rows need a process in which no Parakeet engine exists and no Whisper model file has
  // been placed. In the last row the first read picks Whisper and the second, which asks for the
  // model, fails: 'small' is then wanted.
  const Case before_models[] = {
      {"Parakeet saved but no Parakeet engine yet", {}, {}, "", {saved("parakeet", pt::kV3)}, "",
       "Parakeet engine not initialized. This should not happen after validation."},
      {"a name outside the catalogue with no Whisper model downloaded", {}, {}, "",
       {saved("localWhisper", "my-own-model")}, "",
       "Model 'my-own-model' is not supported and no other models are available. Please download a model from the "
       "settings."},
      {"settings unreadable while loading Whisper: 'small' is wanted, not a fall-back", {}, {}, "",
       {saved("localWhisper", "tiny"), read_failure()}, "",
       "Model 'small' is not downloaded. Please download it first from the settings."},
  };
  for (const auto& c : before_models) run(c);

  // Both files stay for the whole table below. With the two present, the row that falls back to
  // the first downloaded model ends on "tiny".
  place_whisper_model("tiny");
  place_whisper_model("tiny-q5_1");
  // The order of the rows matters. The failed-read row has no setup and uses the v3 and v2 folders
  // placed by the row before it. The row after it skips the check, so nothing loads a model again
  // after unload_all, although the engine and the files are there. In the model swap row the check
  // accepts the loaded "tiny", and it is the selection that changes to "tiny-q5_1".
  const Case cases[] = {
      {"Int8 fall-back while v3 is still downloading (only v2 complete)", [] { place_parakeet_models({pt::kV2}); },
       {saved("parakeet", pt::kV3)}, "", {saved("parakeet", pt::kV3)}, "Parakeet (direct)", pt::kV2},
      {"no saved settings: Parakeet with the first int8 model", [] { place_parakeet_models({pt::kV3, pt::kV2}); },
       {Config(std::nullopt)}, "", {Config(std::nullopt)}, "Parakeet (direct)", pt::kV3},
      {"a failed settings read: Parakeet, whatever was saved", {}, {read_failure()}, "", {read_failure()},
       "Parakeet (direct)", pt::kV3},
      {"Parakeet engine without a model", {}, {}, "", {saved("parakeet", pt::kV3)}, "",
       "Parakeet engine initialized but no model loaded. This should not happen after validation."},
      {"an unsupported provider: the check refuses; a selection would not load Whisper for it", {},
       {saved("deepgram", "nova")}, unsupported_check, {saved("deepgram", "nova")}, "",
       "Cannot initialize Whisper engine: Config uses 'deepgram' provider. This is a bug in the transcription task "
       "initialization."},
      {"the provider changes to Parakeet between the reads", {}, {}, "",
       {saved("localWhisper", "tiny"), saved("parakeet", pt::kV3)}, "",
       "Cannot initialize Whisper engine: Config uses 'parakeet' provider. This is a bug in the transcription task "
       "initialization."},
      {"the loaded model matches the settings: reused", [] { load_whisper("tiny"); }, {saved("localWhisper", "tiny")},
       "", {saved("localWhisper", "tiny")}, "Whisper (direct)", "tiny"},
      {"model swap: the settings name another downloaded model", [] { load_whisper("tiny"); },
       {saved("localWhisper", "tiny-q5_1")}, "", {saved("localWhisper", "tiny-q5_1")}, "Whisper (direct)",
       "tiny-q5_1"},
      {"no Whisper model configured: the loaded one is used", [] { load_whisper("tiny-q5_1"); }, {}, "",
       {saved("localWhisper", "tiny-q5_1"), saved("localWhisper", "")}, "Whisper (direct)", "tiny-q5_1"},
      {"a name outside the catalogue: the first downloaded model instead", {},
       {saved("localWhisper", "my-own-model")}, "", {saved("localWhisper", "my-own-model")}, "Whisper (direct)",
       "tiny"},
      {"a model still downloading", [] {
         load_whisper("tiny");
         base_downloading();
       },
       {}, "", {saved("localWhisper", "base")}, "",
       "Model 'base' is currently downloading (40%). Please wait for it to complete."},
  };
  for (const auto& c : cases) run(c);
  // Looks at the state left by the last row, since run() unloads before a case and not after it.
  // That row must therefore stay last: it loads "tiny", then asks for "base".
  EXPECT_FALSE(engine_slots().whisper->engine()->is_model_loaded())
      << "the loaded model was given up for the one still downloading";
}

}  // namespace
}  // namespace pelko::transcription
