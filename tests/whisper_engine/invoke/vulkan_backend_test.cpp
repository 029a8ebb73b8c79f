// Whisper on ggml's Vulkan back end, through pelko-invoke: a random-weight
// model loads and transcribes on Mesa's software Vulkan device (lavapipe),
// and the same steps run on the CPU when Vulkan has no usable device, either
// because no driver can be loaded or because the only device is a software
// one, which is never taken unless GGML_VK_VISIBLE_DEVICES names it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;

constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Where the software device keeps the pipelines it compiled, between runs.
std::filesystem::path pipeline_cache_dir() {
  const char* build = std::getenv("PELKO_BUILD_DIR");
  return std::filesystem::path(build ? build : PELKO_BUILD_DIR) / "vulkan-pipeline-cache";
}

// The software device takes about a minute for the published tiny's four
// encoder layers over a whole 30 s window, nearly all of this test's time.
// One encoder layer runs every kind of step the four do; a fifth decoder
// layer keeps the file above the size the catalogue expects of "tiny".
const pelko::testing::WhisperShape kOneEncoderLayer = [] {
  auto shape = pelko::testing::WhisperShape::tiny();
  shape.n_audio_layer = 1;
  shape.n_text_layer = 5;
  return shape;
}();

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* device_line;
};

TEST(WhisperVulkanBackEnd, TheModelRunsOnAVulkanDeviceAndOnTheCpuWithoutOne) {
  ASSERT_TRUE(std::filesystem::exists(kLavapipe)) << "Mesa's software Vulkan device is missing (run scripts/setup)";
  const Case cases[] = {
      {"the software device, named", {{"VK_ICD_FILENAMES", kLavapipe}, {"GGML_VK_VISIBLE_DEVICES", "0"}},
       "Whisper runs on the Vulkan device Vulkan0 (llvmpipe"},
      {"the software device alone", {{"VK_ICD_FILENAMES", kLavapipe}, {"GGML_VK_VISIBLE_DEVICES", ""}},
       "No usable Vulkan device - Whisper runs on the CPU"},
      {"no Vulkan driver", {{"VK_ICD_FILENAMES", "/nonexistent/vulkan_icd.json"}, {"GGML_VK_VISIBLE_DEVICES", ""}},
       "No usable Vulkan device - Whisper runs on the CPU"},
  };
  // Half a second of a quiet tone.
  json samples = json::array();
  for (int i = 0; i < 8000; ++i) samples.push_back(i % 8 < 4 ? 0.05 : -0.05);
  const std::string transcribe = "whisper_transcribe_audio " + json{{"audioData", samples}}.dump();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserProfile profile;
    pelko::testing::TempDir dir("pelko-invoke-vulkan");
    const std::string manifest = place_tiny_model(profile, dir.path(), kOneEncoderLayer).string();
    InvokeOptions options;
    options.env = c.env;
    // The software device compiles its pipelines on their first use; Mesa
    // keeps what it compiled in the build folder for the next run.
    options.env["MESA_SHADER_CACHE_DIR"] = pipeline_cache_dir().string();
    options.env["MESA_SHADER_CACHE_DISABLE"] = "false";
    options.limit = std::chrono::minutes(5);
    auto run = invoke(profile,
                      {"--whisper-manifest", manifest, "whisper_init", "whisper_get_available_models",
                       R"(whisper_load_model {"modelName": "tiny"})",
                       transcribe},
                      options);
    ASSERT_EQ(run.status, 0) << run.describe();
    EXPECT_TRUE(run.reply("whisper_load_model")->contains("ok")) << run.describe();
    EXPECT_TRUE(run.ok("whisper_transcribe_audio").is_string()) << run.describe();
    EXPECT_NE(run.stderr_text.find("compiled_backend=Vulkan"), std::string::npos) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.device_line), std::string::npos) << run.stderr_text;
  }
}

}  // namespace
}  // namespace pelko::test
