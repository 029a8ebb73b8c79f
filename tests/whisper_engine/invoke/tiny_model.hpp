#pragma once
// A quick random-weight model installed as "tiny" in a profile's models folder,
// and a manifest that trusts it (pelko-invoke's --whisper-manifest).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/inference/whisper_model_file.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {

inline std::string install_tiny(const UserProfile& profile, const pelko::testing::TempDir& dir) {
  const auto file = profile.app_data_dir() / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(file.parent_path());
  pelko::testing::write_whisper_model(
      file, {pelko::testing::WhisperShape::tiny(), pelko::testing::WhisperWeights::F16, 21, /*ends_at_once=*/true});
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const auto manifest = dir.file("manifest.json");
  std::ofstream(manifest) << nlohmann::json{{"tiny", {{"size", bytes.size()}, {"sha256", pelko::testing::sha256_hex(bytes)}}}}
                                 .dump();
  return manifest.string();
}

}  // namespace pelko::test
