// The models folder, the engine slot's creation, the listing without an
// engine, deleting a model and opening the models folder.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using pelko::testing::TempDir;

// Drives the engine commands against a WhisperSlot, the shared state that first gets a models
// folder from set_models_directory and then an engine from whisper_init. A command is refused
// until the piece it needs is in the slot, so the tests that need an engine set the folder first.
// Files are made under a TempDir, and the outcome is read from the command's answer, from the disk
// or from the engine's cache of models.
const std::string kNotInitialized = "Whisper engine not initialized";

TEST(WhisperStartup, FromNothingThroughTheFallbackScanToOneEngine) {
  WhisperSlot slot;
  // Nothing set: the engine commands and both folder users say so.
  EXPECT_EQ(whisper_has_available_models(slot).value(), false) << "false, not an error, and no disk access";
  // The listing and the opener need just the folder, so their message names the folder and not the
  // engine.
  EXPECT_EQ(whisper_get_available_models(slot).error().message(), "Models directory not initialized");
  EXPECT_EQ(open_models_folder(slot, [](const fs::path&) -> Status { return {}; }).error().message(),
            "Models directory not initialized");
  EXPECT_EQ(whisper_cancel_download(slot, "tiny").error().message(), kNotInitialized);
  EXPECT_EQ(whisper_delete_corrupted_model(slot, "tiny").error().message(), kNotInitialized);
  EXPECT_EQ(whisper_get_models_directory(slot).error().message(), kNotInitialized);
  EXPECT_EQ(whisper_is_model_loaded(slot).error().message(), kNotInitialized);
  EXPECT_EQ(whisper_get_current_model(slot).error().message(), kNotInitialized);

  TempDir data("pelko-whisper-startup");
  set_models_directory(slot, data.path());
  // set_models_directory takes the parent path, appends "models" and creates that folder itself,
  // before there is an engine.
  const fs::path models = data.path() / "models";
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_EQ(slot.models_dir(), models);

  // The scan without an engine: 1 MiB is the line, content is not looked at.
  sparse_file(models / "ggml-tiny.bin", kMiB - 1);
  // The limit is inclusive: one byte short of 1 MiB is listed as Missing, exactly 1 MiB as
  // Available.
  sparse_file(models / "ggml-base.bin", kMiB);
  auto listed = whisper_get_available_models(slot);
  ASSERT_TRUE(listed) << listed.error();
  // The entries below are read by index, so a list of another length has to end the test here
  // instead of reading past its end.
  ASSERT_EQ(listed->size(), 12u);
  EXPECT_EQ((*listed)[0].at("name"), "tiny");
  EXPECT_EQ((*listed)[0].at("status"), "Missing");
  EXPECT_EQ((*listed)[1].at("name"), "base");
  EXPECT_EQ((*listed)[1].at("status"), "Available");
  EXPECT_EQ((*listed)[2].at("path"), (models / "ggml-small.bin").string()) << "the path also when no file is there";

  ASSERT_TRUE(whisper_init(slot));
  auto engine = slot.engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->models_dir(), models);
  ASSERT_TRUE(whisper_init(slot));
  EXPECT_EQ(slot.engine(), engine) << "a second init keeps the first engine";

  // With the engine the listing is its discovery, which checks the files.
  listed = whisper_get_available_models(slot);
  ASSERT_TRUE(listed);
  // Entry 1 is the same base file that passed by size alone above. The exact status is left open;
  // it just must not be Available any more.
  EXPECT_NE((*listed)[1].at("status"), "Available") << "a hole of 1 MiB is no model";
  EXPECT_EQ(whisper_has_available_models(slot).value(), false);
  EXPECT_EQ(whisper_get_models_directory(slot).value(), models.string());
  EXPECT_EQ(whisper_is_model_loaded(slot).value(), false);
  EXPECT_EQ(whisper_get_current_model(slot).value(), std::nullopt);
}

TEST(WhisperStartup, StartupTaskFillsTheSlotAndTheStatusCache) {
  WhisperSlot slot;
  TempDir data("pelko-whisper-startup");
  set_models_directory(slot, data.path());
  run_whisper_startup(slot);
  auto engine = slot.engine();
  ASSERT_TRUE(engine);
  // The test calls neither the listing nor discover_models, so the 12 entries must have been put
  // in the cache by the startup task.
  EXPECT_EQ(engine->available_models()->read()->size(), 12u);
}

TEST(WhisperDeleteModel, OnlyCorruptedOrAvailableModelsAndNeverAnUnknownName) {
  WhisperSlot slot;
  TempDir data("pelko-whisper-delete");
  set_models_directory(slot, data.path());
  ASSERT_TRUE(whisper_init(slot));
  auto engine = slot.engine();
  // Discovery fills the cache, which gives at() in set_status an entry to find for each model
  // whose status is replaced.
  ASSERT_TRUE(engine->discover_models());
  const fs::path models = data.path() / "models";

  auto set_status = [&](const std::string& name, ModelStatus status) {
    engine->available_models()->write()->at(name).status = std::move(status);
  };
  struct Case {
    const char* name;
    std::string model;
    // An empty value keeps what discovery found: "medium" has no file and is Missing. "nope" has
    // to stay empty, because at() would find no entry to change.
    std::optional<ModelStatus> status;  // none: the cache's own
    bool file_present;
    std::string answer;  // success text, or the command's failure text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"corrupted with a file", "tiny", ModelStatus::corrupted(5, 70 * kMiB), true,
       "Successfully deleted corrupted model 'tiny'", true},
      {"available with a file", "base", ModelStatus::available(), true, "Successfully deleted model 'base'", true},
      {"available, file already gone", "small", ModelStatus::available(), false, "Successfully deleted model 'small'",
       true},
      {"missing", "medium", std::nullopt, false,
       "Failed to delete model: Can only delete corrupted or available models. Model 'medium' has status: Missing",
       false},
      {"downloading", "large-v3", ModelStatus::downloading(40), false,
       "Failed to delete model: Can only delete corrupted or available models. Model 'large-v3' has status: "
       "Downloading { progress: 40 }",
       false},
      {"not in the cache", "nope", std::nullopt, false, "Failed to delete model: Model 'nope' not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = models / ("ggml-" + c.model + ".bin");
    // Written after discovery, so the cached status comes from set_status and not from this
    // content. The temporary stream closes at the end of the statement, before the delete runs.
    if (c.file_present) std::ofstream(file) << "content";
    if (c.status) set_status(c.model, *c.status);
    auto r = whisper_delete_corrupted_model(slot, c.model);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.answer);
      EXPECT_FALSE(fs::exists(file));
      // A successful delete resets the cached status as well as removing the file. For "small"
      // there was no file to remove, and the status still goes from Available to Missing.
      EXPECT_EQ(engine->available_models()->read()->at(c.model).status.debug(), "Missing");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.answer);
    }
  }
}

TEST(WhisperModelsFolder, OpenRecreatesAVanishedFolderAndReportsAnOpenerFailure) {
  WhisperSlot slot;
  TempDir data("pelko-whisper-folder");
  set_models_directory(slot, data.path());
  const fs::path models = data.path() / "models";
  // The slot keeps the path after the folder is gone, which is what lets open_models_folder create
  // it again.
  fs::remove_all(models);

  std::vector<fs::path> opened;
  // The opener is passed in, so the test records the path it is given and no real file manager
  // starts.
  ASSERT_TRUE(open_models_folder(slot, [&](const fs::path& p) -> Status {
    opened.push_back(p);
    return {};
  }));
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_EQ(opened, std::vector<fs::path>{models});

  // The opener's own failure text is kept and put behind the command's prefix.
  auto refused = open_models_folder(slot, [](const fs::path&) -> Status { return fail("no file manager"); });
  EXPECT_EQ(refused.error().message(), "Failed to open folder: no file manager");
}

TEST(WhisperModelsFolder, FolderThatCannotBeCreatedLeavesTheValueEmpty) {
  WhisperSlot slot;
  TempDir data("pelko-whisper-folder");
  // A regular file stands where the parent folder should be, so "models" cannot be created beneath
  // it.
  std::ofstream(data.file("not-a-folder")) << "x";
  set_models_directory(slot, data.file("not-a-folder"));
  // The failed creation shows as an empty models_dir(), and the listing then answers as if no
  // folder had ever been set.
  EXPECT_EQ(slot.models_dir(), std::nullopt);
  EXPECT_EQ(whisper_get_available_models(slot).error().message(), "Models directory not initialized");
}

}  // namespace
}  // namespace pelko::whisper_engine
