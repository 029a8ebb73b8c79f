// The engine with random-weight models of the real format standing in for
// catalogue models through a test manifest: loading, switching, failing loads,
// transcription and its bookkeeping.

#include <fstream>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "fixtures/inference/speech.hpp"
#include "fixtures/inference/whisper_model_file.hpp"
#include "platform/base/log.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {
namespace {

using namespace testing;

// The suite writes two generated models once and keeps them for all its tests, while each test
// gets a model folder and a manifest of its own. A test that needs a loadable model calls place(),
// which copies a model in and records its size and digest, then engine(), which hands folder and
// manifest to a new engine. It then runs discover_models() before load_model(), because loading
// goes by the status discovery recorded. Log captures opened around single steps tie each message
// to the call that produced it.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new pelko::testing::TempDir("pelko-whisper-engine-model");
    // Stand-ins must be of the real shape: discovery checks sizes against the catalogue.
    using pelko::testing::WhisperShape;
    using pelko::testing::WhisperWeights;
    pelko::testing::write_whisper_model(model_->file("model.bin"), {WhisperShape::tiny(), WhisperWeights::F16, 3, true});
    pelko::testing::write_whisper_model(model_->file("q5_1.bin"), {WhisperShape::tiny(), WhisperWeights::Q5_1, 4, true});
  }
  static void TearDownTestSuite() { delete model_; }

  // Places the generated model under `name`'s file name and trusts it.
  std::filesystem::path place(const std::string& name, const std::string& content_path = "") {
    auto target = dir_.file("ggml-" + name + ".bin");
    // An empty content_path stands for the F16 model; overwriting lets a test place the same name
    // again.
    std::filesystem::copy_file(content_path.empty() ? model_->file("model.bin") : std::filesystem::path(content_path),
                               target, std::filesystem::copy_options::overwrite_existing);
    // Size and digest are taken from the copy itself, so even a damaged file matches its manifest
    // entry.
    manifest_[name] = {std::filesystem::file_size(target), sha256_of(target)};
    return target;
  }
  // An engine on the folder that trusts every placed model.
  std::shared_ptr<WhisperEngine> engine() {
    auto e = WhisperEngine::new_with_models_dir(dir_.path(), manifest_);
    EXPECT_TRUE(e);
    return *e;
  }

  static pelko::testing::TempDir* model_;
  // GoogleTest builds a new fixture object for each test, so this folder and the manifest below
  // start empty every time.
  pelko::testing::TempDir dir_{"pelko-whisper-engine"};
  ManifestOverrides manifest_;
};
pelko::testing::TempDir* Engine::model_ = nullptr;

TEST_F(Engine, LoadingIsRefusedByStatusBeforeTheFileIsTouched) {
  auto e = engine();
  // With no discovery run yet, even a catalogue name is unknown; the same name gives "not
  // downloaded" in the cases below.
  auto before = e->load_model("tiny");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Model tiny not found");

  sparse_file(dir_.file("ggml-base.bin"), 60 * kMiB);
  ASSERT_TRUE(e->discover_models());
  struct Case {
    std::string name;
    std::optional<ModelStatus> cached;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nope", std::nullopt, "Model nope not found"},
      {"tiny", std::nullopt, "Model tiny is not downloaded"},
      {"base", std::nullopt, "Model base is corrupted and cannot be loaded"},
      {"small", ModelStatus::downloading(40), "Model small is currently downloading"},
      {"medium", ModelStatus::error("disk full"), "Model medium has error: disk full"},
  };
  for (const auto& c : cases) {
    // This overwrites what discovery found, so a download in progress or a failed one needs no
    // real download. The temporary from write() ends with this statement, before load_model()
    // looks at the status.
    if (c.cached) e->available_models()->write()->at(c.name).status = *c.cached;
    auto r = e->load_model(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(e->is_model_loaded());
}

TEST_F(Engine, LoadsTranscribesAndUnloadsAStandInModel) {
  place("tiny");
  auto e = engine();
  ASSERT_TRUE(e->discover_models());
  ASSERT_TRUE(e->available_models()->read()->at("tiny").status.is_available());

  {
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(e->load_model("tiny"));
    EXPECT_TRUE(capture.contains("Loading model: tiny"));
    EXPECT_TRUE(capture.contains("Successfully loaded model: tiny with"));
  }
  EXPECT_TRUE(e->is_model_loaded());
  EXPECT_EQ(e->get_current_model(), "tiny");
  {
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(e->load_model("tiny"));
    EXPECT_TRUE(capture.contains("Model tiny is already loaded, skipping reload"));
  }

  auto speech = pelko::testing::espeak_speech("Please send the report to the whole team by Friday.", 3.0);
  auto text = e->transcribe_audio(speech, std::string("en"));
  // Success is all that is checked, since random weights give no predictable text.
  ASSERT_TRUE(text) << text.error().long_form();
  auto detected = e->transcribe_audio(speech, std::string("xx-not-a-language"));
  ASSERT_TRUE(detected) << "an unknown language is detected instead of failing";
  EXPECT_EQ(e->transcription_count(), 2u);

  {
    log::Capture capture(log::Level::Info);
    EXPECT_TRUE(e->unload_model());
    EXPECT_TRUE(capture.contains("\xF0\x9F\x93\x89Whisper model unloaded"));
  }
  EXPECT_FALSE(e->is_model_loaded());
  EXPECT_EQ(e->get_current_model(), std::nullopt);
  // A fresh capture is needed here: the first unload's message contains "unloaded" too and would
  // match the check below.
  log::Capture quiet(log::Level::Info);
  EXPECT_FALSE(e->unload_model());
  EXPECT_FALSE(quiet.contains("unloaded"));

  auto after = e->transcribe_audio(speech, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "No model loaded. Please load a model first.");
  // A call refused for want of a model is not counted, so the count stays at the two calls made
  // before unloading.
  EXPECT_EQ(e->transcription_count(), 2u);
}

TEST_F(Engine, LoadingAThenAFailingBLeavesTheEngineEmpty) {
  place("tiny");
  // A damaged copy whose digest the test manifest trusts: only the file itself
  // can tell it is broken.
  const auto whole = model_->file("q5_1.bin");
  // The cut file stays out of dir_, so the engine's folder holds just the copy made by place().
  const auto cut = model_->file("cut.bin");
  {
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // One missing byte at the end is the whole damage.
    bytes.resize(bytes.size() - 1);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // place() copies and hashes it.
    std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  place("tiny-q5_1", cut.string());

  auto e = engine();
  ASSERT_TRUE(e->discover_models());
  ASSERT_TRUE(e->load_model("tiny"));

  log::Capture capture(log::Level::Info);
  // Discovery accepted this model, so the load gets past the status check, drops "tiny" and then
  // fails in whisper itself. The engine does not go back to the earlier model.
  auto b = e->load_model("tiny-q5_1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Failed to load model tiny-q5_1: Failed to create a new whisper context.");
  EXPECT_TRUE(capture.contains("Unloading current model 'tiny' before loading 'tiny-q5_1'"));
  EXPECT_FALSE(e->is_model_loaded());
  EXPECT_EQ(e->get_current_model(), std::nullopt);

  // A refused status never unloads the working model.
  ASSERT_TRUE(e->load_model("tiny"));
  // "small" was never placed, so its status refuses the load before the unloading step that the
  // failing load above had reached.
  EXPECT_FALSE(e->load_model("small"));
  EXPECT_EQ(e->get_current_model(), "tiny");
}

TEST_F(Engine, ShortAudioIsWarnedAboutOnceAndEmptyAudioFails) {
  place("tiny");
  auto e = engine();
  ASSERT_TRUE(e->discover_models());
  ASSERT_TRUE(e->load_model("tiny"));

  const std::string warning = "Audio duration is short (0.5s < 1.0s)";
  // At 16000 samples a second, 8000 samples last 0.5 s, under the 1.0 s limit, and 32000 last 2.0
  // s.
  const std::vector<float> half_second(8000, 0.0f), two_seconds(32000, 0.0f);
  std::vector<std::vector<std::string>> logs;
  // The order matters: the first short buffer warns, the next two stay silent, and the long one
  // reports the return to normal. Each pass has its own capture, so logs[i] holds the lines of
  // call i alone.
  for (const auto* buffer : {&half_second, &half_second, &half_second, &two_seconds}) {
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(e->transcribe_audio(*buffer, std::string("en")));
    logs.push_back(capture.lines());
  }
  auto any = [](const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(any(logs[0], warning));
  EXPECT_FALSE(any(logs[1], warning));
  EXPECT_FALSE(any(logs[2], warning));
  EXPECT_FALSE(any(logs[2], "Audio duration normalized"));
  EXPECT_TRUE(any(logs[3], "Audio duration normalized, resuming transcription"));

  auto empty = e->transcribe_audio({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Input sample buffer was empty.");
  // The failed call on empty audio counts as well: four buffers and this one make five. Without a
  // loaded model a call is not counted.
  EXPECT_EQ(e->transcription_count(), 5u);
}

TEST_F(Engine, WithoutAFolderTheUserDataFolderIsUsed) {
  log::Capture capture(log::Level::Warn);
  auto e = WhisperEngine::new_with_models_dir(std::nullopt);
  ASSERT_TRUE(e);
  // The last two parts of the path are checked, because what precedes them depends on the user's
  // environment.
  EXPECT_EQ((*e)->models_dir().filename(), "models");
  EXPECT_EQ((*e)->models_dir().parent_path().filename(), "Pelko");
  EXPECT_TRUE(capture.contains("WhisperEngine: No models directory provided, using fallback path"));
  // The test does not set this variable itself. EXPECT_STREQ accepts a null pointer, so an unset
  // variable is a plain failure and not a crash.
  EXPECT_STREQ(std::getenv("WHISPER_LOG_LEVEL"), "1");
}

}  // namespace
}  // namespace pelko::whisper_engine
