// The built-in model catalogue and the records the manager keeps of the
// files on disk.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/model_manager.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"

namespace pelko::builtin_ai {
namespace {

namespace fs = std::filesystem;

// Checks the catalogue's lookups and rankings first, which need no files, and then a ModelManager
// over a temporary folder. The manager answers from records, so the tests change files on disk,
// call init() or scan_models(), and only then read the status. Small made-up files can stand for
// models of more than a gigabyte because the overrides replace the catalogue's size and digest.
// write() creates missing folders and truncates, so it can also replace a file from an earlier
// step.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(BuiltinCatalogue, LookupsAreExact) {
  const auto catalog = builtin_model_catalog();
  std::vector<std::string> names;
  for (const auto& spec : catalog) names.push_back(spec.name);
  // The order is compared too, so reordering the catalogue fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"qwen3.5:2b", "qwen3.5:4b", "gemma3:4b", "gemma3:1b"}));
  EXPECT_FALSE(builtin_model_by_name("Qwen3.5:2b"));
  EXPECT_FALSE(builtin_model_by_name(" qwen3.5:2b"));
  EXPECT_FALSE(builtin_model_by_name(""));

  const auto qwen = *builtin_model_by_name("qwen3.5:2b");
  EXPECT_EQ(qwen.size_bytes, 1280835840u);
  // 1280835840 / 1048576 is just over 1221.5, so the expected 1221 is the size in whole MiB
  // rounded down, not to the nearest.
  EXPECT_EQ(qwen.size_mb, 1221u);
  EXPECT_EQ(qwen.stop_tokens, std::vector<std::string>{"<|im_end|>"});
  EXPECT_EQ(qwen.template_id, "qwen3.5_nonthinking");
  // The Gemma files are stored under another name than the host's.
  const auto gemma = *builtin_model_by_name("gemma3:1b");
  EXPECT_EQ(gemma.gguf_file, "gemma-3-1b-it-Q8_0.gguf");
  EXPECT_TRUE(gemma.download_url.ends_with("/resolve/116f76234503685a98f572982177b11d44ec8ff1/google_gemma-3-1b-it-Q8_0.gguf"));
  for (const auto& spec : catalog) {
    // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(spec.sha256.size(), 64u) << spec.name;
    EXPECT_TRUE(spec.download_url.starts_with("https://huggingface.co/")) << spec.name;
  }

  EXPECT_EQ(*builtin_model_path("/data", "gemma3:4b"), fs::path("/data/models/summary/gemma-3-4b-it-Q4_K_M.gguf"));
  auto unknown = builtin_model_path("/data", "llama3");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown model: llama3");
}

TEST(BuiltinCatalogue, TheRecommendationFollowsTheMachinesMemory) {
  log::Capture capture;
  // Exactly 14 * 1024^3 bytes, the smallest amount that gets the larger model. One byte less is
  // logged as 13 GB, because the division rounds down, and gets the smaller one. An amount of 0
  // also ends at the smaller model.
  EXPECT_EQ(recommended_builtin_model(15'032'385'536ull), "qwen3.5:4b");
  EXPECT_TRUE(capture.contains("System RAM detected: 14 GB, Platform: other"));
  EXPECT_EQ(recommended_builtin_model(15'032'385'535ull), "qwen3.5:2b");
  EXPECT_TRUE(capture.contains("System RAM detected: 13 GB, Platform: other"));
  EXPECT_EQ(recommended_builtin_model(0), "qwen3.5:2b");
}

TEST(BuiltinCatalogue, ThePreferredInstalledModelRanksQwenFirst) {
  auto record = [](std::string name, bool available) {
    BuiltinModelInfo info;
    info.name = std::move(name);
    info.status = available ? BuiltinModelStatus::available() : BuiltinModelStatus::not_downloaded();
    return info;
  };
  // Gemma comes first in the list and Qwen still wins, so the position of a record does not
  // decide.
  EXPECT_EQ(preferred_installed_model({record("gemma3:1b", true), record("qwen3.5:2b", true)}), "qwen3.5:2b");
  // A model that is not downloaded is passed over, however high it ranks.
  EXPECT_EQ(preferred_installed_model({record("qwen3.5:4b", false), record("gemma3:4b", true)}), "gemma3:4b");
  EXPECT_EQ(preferred_installed_model({record("qwen3.5:4b", false)}), std::nullopt);
  EXPECT_EQ(preferred_installed_model({}), std::nullopt);
}

TEST(BuiltinModels, EachFileGetsItsStatus) {
  testing::TempDir dir("pelko-builtin-status");
  const fs::path models = dir.file("models/summary");
  const std::string good = "GGUF" + std::string(5000, 'x');
  const std::string bad_magic = "XXXX" + std::string(5000, 'x');
  // A model of 3 MiB and 5 bytes: its length is shown in whole MB, the pinned one in bytes.
  constexpr std::uint64_t kLarge = (3u << 20) + 5;
  // Each model gets a pin that lets one check decide: the first file has the pinned length but
  // another digest, the second matches fully, the third matches in size and digest but has a bad
  // magic, and the fourth is cut to 100 of its 5004 bytes.
  const BuiltinModelOverrides manifest{{"qwen3.5:2b", {kLarge, testing::sha256_hex("not these bytes"), std::nullopt}},
                                       {"qwen3.5:4b", {good.size(), testing::sha256_hex(good), std::nullopt}},
                                       {"gemma3:4b", {bad_magic.size(), testing::sha256_hex(bad_magic), std::nullopt}},
                                       {"gemma3:1b", {good.size(), testing::sha256_hex(good), std::nullopt}}};
  {
    fs::create_directories(models);
    std::ofstream(models / "Qwen3.5-2B-Q4_K_M.gguf").close();
    // Grows the empty file with zero bytes to 3145733, the pinned length, so the size check cannot
    // be what rejects it.
    fs::resize_file(models / "Qwen3.5-2B-Q4_K_M.gguf", kLarge);
  }
  write(models / "Qwen3.5-4B-Q4_K_M.gguf", good);
  write(models / "gemma-3-4b-it-Q4_K_M.gguf", bad_magic);
  write(models / "gemma-3-1b-it-Q8_0.gguf", good.substr(0, 100));

  ModelManager manager(models, {}, manifest);
  ASSERT_TRUE(manager.init());
  const auto status = [&](const char* name) { return manager.get_model_info(name)->status; };
  EXPECT_EQ(status("qwen3.5:2b").to_json(), (nlohmann::ordered_json{{"type", "corrupted"}, {"file_size", 3},
                                                                    {"expected_min_size", kLarge}}));
  EXPECT_EQ(status("qwen3.5:4b"), BuiltinModelStatus::available());
  EXPECT_EQ(status("gemma3:4b").type, BuiltinModelStatus::Type::Corrupted) << "right size and digest, wrong magic";
  EXPECT_EQ(status("gemma3:1b"), BuiltinModelStatus::corrupted(100, good.size()));

  // A name that cannot be read as a file, and one that is gone.
  fs::remove(models / "gemma-3-1b-it-Q8_0.gguf");
  // A folder under the model's file name exists but has no readable file size, which must give
  // Error, not Corrupted or a failed scan.
  fs::create_directory(models / "gemma-3-1b-it-Q8_0.gguf");
  fs::remove(models / "Qwen3.5-4B-Q4_K_M.gguf");
  // The records still describe the files as init() found them; this scan takes in the three
  // changes above.
  manager.scan_models();
  EXPECT_EQ(status("gemma3:1b").type, BuiltinModelStatus::Type::Error);
  EXPECT_TRUE(status("gemma3:1b").message.starts_with("Failed to read metadata: ")) << status("gemma3:1b").message;
  EXPECT_EQ(status("qwen3.5:4b"), BuiltinModelStatus::not_downloaded());

  // Only an available model may run.
  EXPECT_FALSE(manager.require_available("qwen3.5:4b"));
  write(models / "Qwen3.5-4B-Q4_K_M.gguf", good);
  manager.scan_models();
  EXPECT_TRUE(manager.require_available("qwen3.5:4b"));
  auto refused = manager.require_available("gemma3:4b");
  ASSERT_FALSE(refused);
  // The status in brackets tells the user why the model was refused, here because of its bad
  // magic.
  EXPECT_EQ(refused.error().message(),
            "The built-in model 'gemma3:4b' is not available (corrupted). Download it in the settings first.");
}

TEST(BuiltinModels, AMissingFolderIsCreatedAndListsFourModelsToDownload) {
  testing::TempDir dir("pelko-builtin-empty");
  ModelManager manager(dir.file("models/summary"));
  // The constructor only sets the manager up; records appear with init().
  EXPECT_TRUE(manager.list_models().empty()) << "no record before the first scan";
  ASSERT_TRUE(manager.init());
  EXPECT_TRUE(fs::is_directory(dir.file("models/summary")));
  const auto records = manager.list_models();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.status, BuiltinModelStatus::not_downloaded());
    EXPECT_EQ(record.path, dir.file("models/summary") / record.gguf_file);
  }
  const auto json = records.front().to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The order of the keys is checked as well. It is not alphabetical, so to_json() needs
  // nlohmann's ordered type, as the default one sorts its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "display_name", "status", "path", "size_mb", "context_size",
                                            "description", "license_name", "license_url", "gguf_file"}));
  EXPECT_FALSE(manager.get_model_info("llama3"));
}

TEST(BuiltinModels, DeletionRemovesTheModelAndItsPartialDownload) {
  testing::TempDir dir("pelko-builtin-delete");
  const fs::path models = dir.file("models/summary");
  write(models / "gemma-3-1b-it-Q8_0.gguf", "GGUF");
  write(models / "gemma-3-1b-it-Q8_0.gguf.part", "GG");
  // Without overrides the catalogue's own size applies, so the 4-byte file is no valid model.
  // Deletion has to work on such a file too.
  ModelManager manager(models);
  ASSERT_TRUE(manager.init());
  ASSERT_TRUE(manager.delete_model("gemma3:1b"));
  EXPECT_FALSE(fs::exists(models / "gemma-3-1b-it-Q8_0.gguf"));
  EXPECT_FALSE(fs::exists(models / "gemma-3-1b-it-Q8_0.gguf.part"));
  EXPECT_EQ(manager.get_model_info("gemma3:1b")->status, BuiltinModelStatus::not_downloaded());
  EXPECT_TRUE(manager.delete_model("gemma3:1b")) << "nothing left to delete is no failure";
  // Deleting twice is fine, but a name outside the catalogue is an error, so a mistyped name does
  // not pass for a finished deletion.
  auto unknown = manager.delete_model("llama3");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown model: llama3");
}

TEST(BuiltinModels, TheMagicCheckNamesTheBytesItFound) {
  testing::TempDir dir("pelko-builtin-magic");
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // The first four bytes decide. "ggml" alone is accepted with nothing after it, "gguf" fails
  // because case matters and is reported as its decimal byte values, and "GG" is too short to fill
  // the four bytes.
  const std::vector<Case> cases = {
      {"GGUF...", ""}, {"ggml", ""}, {"ggla", ""}, {"ggjt", ""},
      {"gguf", "Invalid model file: magic number [103, 103, 117, 102] doesn't match GGUF/GGML"},
      {"GG", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    write(dir.file("m"), c.bytes);
    auto checked = check_gguf_magic(dir.file("m"));
    EXPECT_EQ(checked.has_value(), c.error.empty());
    if (!checked) {
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // A missing file comes back as an error value, not as an exception.
  EXPECT_FALSE(check_gguf_magic(dir.file("missing")));
}

}  // namespace
}  // namespace pelko::builtin_ai
