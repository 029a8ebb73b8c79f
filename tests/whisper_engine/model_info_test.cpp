/*
 * Checks two views of the Whisper models: the JSON form of a single ModelInfo, and the fixed
 * catalogue with the manifest entry behind each of its rows. The catalogue test walks the rows and
 * looks each name up again in the manifest, so a row added without an entry, or with a file name
 * off the pattern, fails here.
 */
#include "whisper_engine/model_info.hpp"

#include <gtest/gtest.h>

#include "whisper_engine/catalog.hpp"

namespace pelko::whisper_engine {
namespace {

TEST(ModelInfo, JsonKeysInFieldOrderAndPathMustBeUtf8) {
  ModelInfo info{"tiny", "/m/ggml-tiny.bin", 74, "Decent", "Very Fast", ModelStatus::downloading(5), "Smallest"};
  auto json = info.to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"name":"tiny","path":"/m/ggml-tiny.bin","size_mb":74,"accuracy":"Decent","speed":"Very Fast",)"
            R"("status":{"Downloading":{"progress":5}},"description":"Smallest"})");
  // The byte 0xff cannot occur in UTF-8, and the slash after it ends the hex escape.
  info.path = std::string("/m/\xff/ggml-tiny.bin");
  auto bad = info.to_json();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(Catalog, TwelveModelsWithTheirManifestEntries) {
  auto catalog = whisper_model_catalog();
  ASSERT_EQ(catalog.size(), 12u);
  EXPECT_EQ(catalog.front().name, "tiny");
  EXPECT_EQ(catalog.back().name, "large-v3-q5_0");
  for (const auto& row : catalog) {
    EXPECT_EQ(row.file_name, "ggml-" + std::string(row.name) + ".bin");
    auto trusted = trusted_whisper_model(row.name);
    ASSERT_TRUE(trusted) << row.name;
    EXPECT_EQ(trusted->url, "https://huggingface.co/ggerganov/whisper.cpp/resolve/" + std::string(WHISPER_MODEL_REVISION) +
                                "/" + std::string(row.file_name));
    EXPECT_EQ(trusted->sha256.size(), 64u);
  }
  EXPECT_EQ(trusted_whisper_model("base")->size, 147951465u);
  EXPECT_FALSE(trusted_whisper_model("Tiny"));
  EXPECT_FALSE(trusted_whisper_model("tiny "));

  // An override replaces the entry of a catalogue name only: the size of tiny becomes 123, base
  // falls back to its own entry, and not-a-model stays unknown.
  const ManifestOverrides overrides = {{"tiny", {123, std::string(64, 'a')}}, {"not-a-model", {1, std::string(64, 'b')}}};
  EXPECT_EQ(trusted_whisper_model("tiny", overrides)->size, 123u);
  EXPECT_EQ(trusted_whisper_model("base", overrides)->size, 147951465u);
  EXPECT_FALSE(trusted_whisper_model("not-a-model", overrides));
  EXPECT_EQ(trusted_whisper_model("tiny")->size, 77691713u);
}

}  // namespace
}  // namespace pelko::whisper_engine
