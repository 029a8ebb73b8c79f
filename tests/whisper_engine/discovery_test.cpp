// Discovery of the catalogue models in a models folder: sparse files of the
// real sizes, cached download progress, and a test manifest for full-size files.

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "platform/base/log.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace pelko::whisper_engine {
namespace {

using namespace testing;

// Puts files of chosen sizes into a temporary models folder, runs discovery on an engine built
// there and compares each model's status by its debug text. The cases go from no files, through
// wrong sizes and a download under way, to full-size files that must pass size, digest and magic
// in turn. Log captures are opened before the discovery they watch, because part of what is
// checked is the message and not the record.
std::shared_ptr<WhisperEngine> engine_on(const std::filesystem::path& dir, ManifestOverrides manifest = {}) {
  auto engine = WhisperEngine::new_with_models_dir(dir, std::move(manifest));
  EXPECT_TRUE(engine);
  return *engine;
}

// An unlisted name fails the test but still returns a status, so the caller's comparison goes on
// and fails too.
ModelStatus status_of(const std::vector<ModelInfo>& records, const std::string& name) {
  for (const auto& r : records) {
    if (r.name == name) return r.status;
  }
  ADD_FAILURE() << name << " not listed";
  return ModelStatus::error("absent");
}

class Discovery : public ::testing::Test {
 protected:
  pelko::testing::TempDir dir_{"pelko-whisper-discovery"};
};

TEST_F(Discovery, EmptyOrAbsentFolderListsTwelveMissingModels) {
  // The second folder is never created; both must give the same twelve records in catalogue order.
  for (auto folder : {dir_.path(), dir_.path() / "absent"}) {
    log::Capture capture(log::Level::Info);
    auto engine = engine_on(folder);
    auto records = engine->discover_models();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ((*records)[i].name, whisper_model_catalog()[i].name);
      EXPECT_EQ((*records)[i].path, folder / whisper_model_catalog()[i].file_name);
      EXPECT_EQ((*records)[i].status.debug(), "Missing");
    }
    EXPECT_TRUE(capture.contains("Whisper discover_models: dir=" + folder.string() + " | detected(non-missing)=[] | total_catalog=12"));
    // Discovery also fills the cache the engine shares with its callers, not just the list it
    // returns.
    EXPECT_EQ(engine->available_models()->read()->size(), 12u);
  }
  // An absent folder is only a warning in the log: the loop above shows that discovery still
  // succeeds there.
  log::Capture capture(log::Level::Warn);
  engine_on(dir_.path() / "absent")->discover_models();
  EXPECT_TRUE(capture.contains("Whisper: read_dir(" + (dir_.path() / "absent").string() + ") failed:"));
  EXPECT_TRUE(capture.contains("(kind=NotFound, os=2)"));
}

TEST_F(Discovery, SizesDecideBeforeAnyDigestIsComputed) {
  struct Case {
    const char* name;
    const char* file;
    uint64_t size;
    const char* status;
  };
  // tiny's 60 MiB lies below its minimum of 66 MiB, while base's 130 MiB is above its 127 MiB and
  // is corrupted all the same, so passing the minimum is not enough. A 900 KiB file counts as
  // missing but one of 1536 KiB as corrupted. The upper-case name does not match the catalogue's
  // spelling, so its model is missing.
  const Case cases[] = {
      {"tiny", "ggml-tiny.bin", 60 * kMiB, "Corrupted { file_size: 62914560, expected_min_size: 69206016 }"},
      {"base", "ggml-base.bin", 130 * kMiB, "Corrupted { file_size: 136314880, expected_min_size: 133169152 }"},
      {"small", "ggml-small.bin", 1536 * 1024, "Corrupted { file_size: 1572864, expected_min_size: 439353344 }"},
      {"medium", "ggml-medium.bin", 900 * 1024, "Missing"},
      {"large-v3", "GGML-LARGE-V3.BIN", 3095033483, "Missing"},
      {"tiny-q5_1", "ggml-tiny-q5_1.bin", 32152673, "Corrupted { file_size: 32152673, expected_min_size: 28311552 }"},
  };
  // Each file starts with the ggml magic, so none of these statuses comes from the magic check.
  for (const auto& c : cases) sparse_file(dir_.file(c.file), c.size, "lmgg");
  // A file outside the catalogue must not add a thirteenth record.
  sparse_file(dir_.file("ggml-unknown.bin"), 10 * kMiB);

  auto engine = engine_on(dir_.path());
  auto records = engine->discover_models();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 12u);
  for (const auto& c : cases) EXPECT_EQ(status_of(*records, c.name).debug(), c.status) << c.name;
  EXPECT_EQ(status_of(*records, "large-v3-q5_0").debug(), "Missing");
}

TEST_F(Discovery, APartialFileKeepsItsCachedDownloadProgress) {
  sparse_file(dir_.file("ggml-tiny.bin"), 60 * kMiB);
  auto engine = engine_on(dir_.path());
  ASSERT_TRUE(engine->discover_models());
  // The discovery above has to come first, because at() throws for a name the cache does not hold.
  // The write lock lasts only for this statement, so the next discovery can take it.
  engine->available_models()->write()->at("tiny").status = ModelStatus::downloading(80);

  log::Capture capture(log::Level::Debug);
  auto records = engine->discover_models();
  ASSERT_TRUE(records);
  EXPECT_EQ(status_of(*records, "tiny").debug(), "Downloading { progress: 80 }");
  EXPECT_TRUE(capture.contains("Model ggml-tiny.bin appears to be downloading (60 MB so far, 80% complete)"));
  // The same 60 MiB file is corrupted in the test above; the cached download status is what
  // changes the verdict.
  EXPECT_FALSE(capture.contains("exists but is corrupted"));
  EXPECT_EQ(engine->available_models()->read()->at("tiny").status.debug(), "Downloading { progress: 80 }");
}

TEST_F(Discovery, AFullSizeFileIsAvailableOnlyAfterSizeDigestAndMagic) {
  // tiny: a full-size sparse file with a ggml magic but not the published digest.
  // base: matches the test manifest but carries no magic (checked after the digest).
  // small: matches the test manifest and starts with the ggml magic.
  sparse_file(dir_.file("ggml-tiny.bin"), 77691713, "lmgg");
  sparse_file(dir_.file("ggml-base.bin"), 148 * kMiB, "NOPE");
  sparse_file(dir_.file("ggml-small.bin"), 470 * kMiB, "lmgg");
  // Sizes and digests are taken from the files just written, so base passes both and can fail only
  // on its magic. tiny has no entry here and is held to the catalogue's own values.
  const ManifestOverrides manifest = {
      {"base", {148 * kMiB, sha256_of(dir_.file("ggml-base.bin"))}},
      {"small", {470 * kMiB, sha256_of(dir_.file("ggml-small.bin"))}},
  };

  log::Capture capture(log::Level::Warn);
  auto records = engine_on(dir_.path(), manifest)->discover_models();
  ASSERT_TRUE(records);
  EXPECT_EQ(status_of(*records, "tiny").debug(), "Corrupted { file_size: 77691713, expected_min_size: 69206016 }");
  EXPECT_EQ(status_of(*records, "base").debug(), "Corrupted { file_size: 155189248, expected_min_size: 133169152 }");
  EXPECT_EQ(status_of(*records, "small").debug(), "Available");
  EXPECT_TRUE(capture.contains("Model file ggml-base.bin has correct size but appears corrupted (failed validation)"));
}

}  // namespace
}  // namespace pelko::whisper_engine
