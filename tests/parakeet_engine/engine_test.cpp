// The engine: manifest lookup, folder validation, discovery, loading,
// unloading, transcription and deletion, on fixture models that a test
// manifest trusts.

#include "parakeet_engine/parakeet_engine.hpp"

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "platform/base/log.hpp"
#include "support/temp_dir.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using testing::kV2;
using testing::kV3;

// Turns the catalogue's size in MiB into bytes for the Corrupted status: 670 * 1048576 =
// 702545920.
constexpr uint64_t kMiB = 1048576;

// Looks files up without an override, so the built-in tables answer. A model name containing
// "-v2-" selects one table and other names fall to the other: "x-v2-y" gets the v2 decoder size
// 8998286, while "not-in-the-catalogue" gets 18202004. File names must match whole and in case.
TEST(ParakeetManifest, ChoosesTheTableByTheModelNameAndMatchesWholeFileNames) {
  struct Case {
    std::string model, file;
    // std::nullopt means the lookup must find nothing; the digest prefix is then unused.
    std::optional<uint64_t> size;
    std::string sha256_prefix;
  };
  const Case cases[] = {
      {kV2, "vocab.txt", 9384, "ec182b70"},
      {kV3, "vocab.txt", 93939, "d5854467"},
      {"x-v2-y", "decoder_joint-model.int8.onnx", 8998286, "a449f49a"},
      {"not-in-the-catalogue", "decoder_joint-model.int8.onnx", 18202004, "eea7483e"},
      {"parakeet-v2", "encoder-model.int8.onnx", 652183999, "6139d2fa"},  // "-v2-" is needed, not "v2"
      {kV2, "nemo128.onnx", 139764, "a9fde148"},
      {kV3, "nemo128.onnx", 139764, "a9fde148"},
      {kV3, "encoder-model.onnx.data", 2435420160, "9a22d372"},
      {kV3, "Vocab.txt", std::nullopt, ""},
      {kV3, "vocab.txt.part", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.file);
    auto entry = trusted_parakeet_file(c.model, c.file);
    // Compares presence first, so a missing or an unexpected entry ends the test here, and the
    // next line can skip the cases that rightly have no entry.
    ASSERT_EQ(entry.has_value(), c.size.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->size, *c.size);
    EXPECT_TRUE(entry->sha256.starts_with(c.sha256_prefix));
  }
  // The cases above are samples. This loop checks that no file of either layout lacks an entry,
  // for both models, and that digests are 64 lowercase hex digits, the text form of a SHA-256.
  for (const auto* model : {kV2, kV3}) {
    for (auto q : {QuantizationType::Int8, QuantizationType::FP32}) {
      for (auto f : layout_files(q)) {
        auto entry = trusted_parakeet_file(model, f);
        ASSERT_TRUE(entry) << f;
        EXPECT_EQ(entry->sha256.size(), 64u);
        EXPECT_EQ(entry->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
      }
    }
  }
  // The address is made from a repository and a fixed revision for the model, followed by the file
  // name. If a revision changes, the sizes and digests in the table must still match the files it
  // serves.
  EXPECT_EQ(parakeet_file_url(kV2, "vocab.txt"),
            "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/"
            "0bbb45a3365852604aef28b538a8f066f4ccaa85/vocab.txt");
  EXPECT_EQ(parakeet_file_url(kV3, "nemo128.onnx"),
            "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/"
            "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce/nemo128.onnx");
}

// One generated model for the whole suite; tests copy it where they need it.
class ParakeetEngineTest : public ::testing::Test {
 protected:
  // Runs once, before the first test object exists, which is why the folder is held in a static
  // pointer. TearDownTestSuite deletes it after the last test.
  static void SetUpTestSuite() {
    generated_ = new pelko::testing::TempDir("pelko-parakeet-engine");
    testing::generate_int8_hello_world(generated_->path());
  }
  static void TearDownTestSuite() {
    delete generated_;
    generated_ = nullptr;
  }
  // The fixture's files are trusted under each name a test installs it as.
  void SetUp() override {
    // GoogleTest makes a new fixture object per test, so the map is rebuilt each time. The names
    // share the same sizes and digests because they are copies of one folder. A folder name left
    // out here, such as "renamed-v3", is checked against the built-in table instead.
    for (std::string name : {std::string(kV3), std::string(kV2), std::string("good-v3"), std::string("short-v3"),
                             std::string("flipped-v3")})
      trusted_[name] = testing::manifest_of(generated());
  }

  // The folder is shared by the tests, so change a copy made by install(), not this one; a change
  // here would reach later tests and the digests taken in SetUp.
  static fs::path generated() { return generated_->path() / "int8"; }

  // Installs the fixture as `name` below `models_dir`.
  void install(const fs::path& models_dir, const std::string& name) {
    fs::create_directories(models_dir);
    // Overwriting lets a test install over an existing folder. Files of the same name are
    // replaced, but extra files already there stay.
    fs::copy(generated(), models_dir / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  static pelko::testing::TempDir* generated_;
  ParakeetManifestOverride trusted_;
};
pelko::testing::TempDir* ParakeetEngineTest::generated_ = nullptr;

TEST_F(ParakeetEngineTest, ValidatesAFolderAgainstTheManifestUnderItsOwnName) {
  pelko::testing::TempDir dir("pelko-parakeet-validate");
  const fs::path good = dir.path() / "good-v3";
  install(dir.path(), "good-v3");

  struct Case {
    std::string note;
    // Called from the loop, not while the table is built, so the folders are prepared in table
    // order and a case sees what earlier ones left behind.
    std::function<fs::path()> arrange;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"complete int8 folder", [&] { return good; }, ""},
      {"a trailing separator names the same folder", [&] { return fs::path(good.string() + "/"); }, ""},
      {"FP32 files beside the int8 ones are ignored",
       [&] {
         // The int8 encoder decides the layout when both are present. The junk file stays in the
         // folder and is copied along by the later rename case, where it is ignored again.
         testing::write_file(good / "encoder-model.onnx", "junk");
         return good;
       },
       ""},
      {"no encoder at all",
       [&] {
         fs::create_directories(dir.path() / "empty-v3");
         return dir.path() / "empty-v3";
       },
       "No ONNX model files found"},
      {"only the FP32 encoder: the FP32 layout, whose data file is missing",
       [&] {
         fs::create_directories(dir.path() / "fp32-v3");
         // This single byte is the "got 1" of the expected error; 41770866 comes from the built-in
         // table, as trusted_ has no "fp32-v3".
         testing::write_file(dir.path() / "fp32-v3" / "encoder-model.onnx", "x");
         return dir.path() / "fp32-v3";
       },
       "downloaded artifact size mismatch: expected 41770866, got 1"},
      {"a file of the wrong length",
       [&] {
         install(dir.path(), "short-v3");
         // Both length and digest are now wrong; the expected message shows that the length is
         // compared first.
         fs::resize_file(dir.path() / "short-v3" / "nemo128.onnx", 5);
         return dir.path() / "short-v3";
       },
       "downloaded artifact size mismatch: expected "},
      {"one byte changed",
       [&] {
         install(dir.path(), "flipped-v3");
         // The length stays the same, so the size check passes and the digest has to catch the
         // change. The byte at offset 10 is XORed with 0x5A, which always alters it: 0x61 becomes
         // 0x3B. The file must be longer than 10 bytes.
         testing::flip_byte(dir.path() / "flipped-v3" / "vocab.txt");
         return dir.path() / "flipped-v3";
       },
       "downloaded artifact SHA-256 mismatch"},
      {"a folder trusted under another name",
       [&] {
         // The bytes are those of the valid folder; the new name alone makes it fail, because the
         // last path component picks the manifest entries.
         fs::copy(good, dir.path() / "renamed-v3", fs::copy_options::recursive);
         return dir.path() / "renamed-v3";
       },
       "downloaded artifact size mismatch"},
      {"the root has no name", [] { return fs::path("/"); }, "Invalid Parakeet model directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    auto r = validate_parakeet_model_dir(c.arrange(), trusted_);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // Compares just the beginning, since some messages go on with sizes that depend on the
      // generated fixture.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error();
    }
  }
}

// One engine goes through the whole life of a model, and the steps build on each other:
// load_model() judges by the statuses cached at the last discover_models(), so a change on disk
// counts after a new discovery.
TEST_F(ParakeetEngineTest, DiscoversLoadsSwitchesAndTranscribes) {
  pelko::testing::TempDir dir("pelko-parakeet-engine-run");
  auto built = ParakeetEngine::new_with_models_dir(dir.path(), trusted_);
  ASSERT_TRUE(built) << built.error();
  auto& engine = **built;
  const fs::path models = dir.path() / "parakeet";
  EXPECT_EQ(engine.models_dir(), models);
  EXPECT_TRUE(fs::is_directory(models)) << "the folder is created";

  // Nothing is cached before a discovery.
  EXPECT_EQ(engine.load_model(kV3).error().message(), std::string("Model ") + kV3 + " not found");

  auto listed = engine.discover_models();
  ASSERT_TRUE(listed);
  // The order is fixed, v3 then v2, and the indexes 0 and 1 below rely on it.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, kV3);
  EXPECT_EQ((*listed)[1].name, kV2);
  for (const auto& r : *listed) EXPECT_EQ(r.status.debug(), "Missing");
  // The discovery has put the model in the cache, so the error changes from "not found" to "is not
  // downloaded".
  EXPECT_EQ(engine.load_model(kV3).error().message(), std::string("Parakeet model ") + kV3 + " is not downloaded");

  install(models, kV3);
  listed = engine.discover_models();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].status.debug(), "Available");
  EXPECT_EQ((*listed)[1].status.debug(), "Missing");
  auto json = (*listed)[0].to_json();
  ASSERT_TRUE(json);
  // Comparing the dumped text of an ordered_json checks the key order too. The 670 is the
  // catalogue's figure, not the size of the small fixture.
  EXPECT_EQ(json->dump(), nlohmann::ordered_json({{"name", kV3},
                                                  {"path", (models / kV3).string()},
                                                  {"size_mb", 670},
                                                  {"quantization", "Int8"},
                                                  {"speed", "Ultra Fast (v3)"},
                                                  {"status", "Available"},
                                                  {"description",
                                                   "Real time on M4 Max, latest version with int8 quantization"}})
                              .dump());

  EXPECT_FALSE(engine.is_model_loaded());
  // The check for a loaded model comes before any look at the samples, so empty audio is enough
  // here.
  EXPECT_EQ(engine.transcribe_audio({}).error().message(), "No Parakeet model loaded. Please load a model first.");
  ASSERT_TRUE(engine.load_model(kV3));
  EXPECT_TRUE(engine.is_model_loaded());
  EXPECT_EQ(engine.get_current_model(), kV3);
  auto text = engine.transcribe_audio(testing::samples_for_frames(3));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world.");
  {
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(engine.load_model(kV3));
    EXPECT_TRUE(capture.contains(std::string("Parakeet model ") + kV3 + " is already loaded, skipping reload"));
    EXPECT_FALSE(capture.contains(std::string("Loading Parakeet model: ") + kV3));
  }

  // Loading v2 drops v3 first.
  install(models, kV2);
  // Without this, v2 would still be cached as Missing and the load would be refused.
  ASSERT_TRUE(engine.discover_models());
  {
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(engine.load_model(kV2));
    EXPECT_TRUE(capture.contains(std::string("Unloading current Parakeet model '") + kV3 + "' before loading '" + kV2 + "'"));
    EXPECT_TRUE(capture.contains(std::string("Successfully loaded Parakeet model: ") + kV2 + " (Int8 quantized)"));
  }
  EXPECT_EQ(engine.get_current_model(), kV2);

  // A changed byte makes v3 Corrupted; loading it leaves v2 loaded.
  testing::flip_byte(models / kV3 / "encoder-model.int8.onnx");
  {
    log::Capture capture(log::Level::Warn);
    listed = engine.discover_models();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(capture.contains(std::string("Model directory ") + kV3 + " appears corrupted"));
  }
  // flip_byte() keeps the length, so the sizes in the manifest still add up to what is on disk,
  // which is the file_size reported.
  uint64_t sum = 0;
  for (const auto& [f, e] : trusted_[kV3]) sum += e.size;
  EXPECT_EQ((*listed)[0].status.debug(),
            fmt::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", sum, 670 * kMiB));
  EXPECT_EQ(engine.load_model(kV3).error().message(),
            std::string("Parakeet model ") + kV3 + " is corrupted and cannot be loaded");
  // The refusal comes from the cached status, before the current model is unloaded.
  EXPECT_EQ(engine.get_current_model(), kV2);

  // A folder with a required file missing is Missing, without hashing.
  fs::remove(models / kV3 / "vocab.txt");
  listed = engine.discover_models();
  EXPECT_EQ((*listed)[0].status.debug(), "Missing");

  // Gives true when a model was dropped and false when there was none, so a second call is
  // harmless.
  EXPECT_TRUE(engine.unload_model());
  EXPECT_FALSE(engine.unload_model());
  EXPECT_FALSE(engine.is_model_loaded());
  EXPECT_EQ(engine.get_current_model(), std::nullopt);
}

TEST_F(ParakeetEngineTest, DeletesOnlyAvailableOrCorruptedModelsAndKeepsTheLoadedOne) {
  pelko::testing::TempDir dir("pelko-parakeet-engine-delete");
  auto engine = *ParakeetEngine::new_with_models_dir(dir.path(), trusted_);
  const fs::path models = engine->models_dir();
  install(models, kV2);
  install(models, kV3);
  // Changed before the discovery, so that v3 is cached as Corrupted and v2 as Available: the two
  // statuses that allow deletion.
  testing::flip_byte(models / kV3 / "vocab.txt");
  ASSERT_TRUE(engine->discover_models());
  ASSERT_TRUE(engine->load_model(kV2));

  EXPECT_EQ(engine->delete_model(kV3).value(), std::string("Successfully deleted Parakeet model '") + kV3 + "'");
  EXPECT_FALSE(fs::exists(models / kV3));
  // Deleting updates the cached status itself; no discovery has run in between. That is also why
  // the second delete is refused.
  EXPECT_EQ(engine->cached_model(kV3)->status.debug(), "Missing");
  EXPECT_EQ(engine->delete_model(kV3).error().message(),
            std::string("Can only delete corrupted or available Parakeet models. Model '") + kV3 +
                "' has status: Missing");
  EXPECT_EQ(engine->delete_model("nope").error().message(), "Parakeet model 'nope' not found");

  // The loaded model's folder goes; the model stays loaded.
  EXPECT_TRUE(engine->delete_model(kV2));
  // The loaded model does not depend on its folder, so deleting the files does not unload it.
  EXPECT_TRUE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), kV2);

  // An Available model whose folder has gone already: still a success.
  install(models, kV3);
  ASSERT_TRUE(engine->discover_models());
  // Removed behind the engine's back, after the discovery: the cache still says Available, so the
  // delete goes ahead and finds nothing on disk.
  fs::remove_all(models / kV3);
  EXPECT_TRUE(engine->delete_model(kV3));
  EXPECT_EQ(engine->cached_model(kV3)->status.debug(), "Missing");
}

}  // namespace
}  // namespace pelko::parakeet_engine
