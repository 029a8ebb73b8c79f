#pragma once
// A random-weight Whisper model installed as the catalogue's "tiny" in a
// profile's models folder, and a manifest that trusts it (pelko-invoke's
// --whisper-manifest). Users link the inference fixtures.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/inference/whisper_model_file.hpp"
#include "support/digest.hpp"
#include "support/user_profile.hpp"

namespace pelko::test {

// Gives the manifest's path, in `manifest_dir`. The file has the published
// tiny's shape unless the test asks for another one (one the catalogue's size
// floor for "tiny" still accepts).
inline std::filesystem::path place_tiny_model(const UserProfile& profile, const std::filesystem::path& manifest_dir,
                                              const pelko::testing::WhisperShape& shape =
                                                  pelko::testing::WhisperShape::tiny()) {
  const std::filesystem::path file = profile.app_data_dir() / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(file.parent_path());
  pelko::testing::write_whisper_model(file, {shape, pelko::testing::WhisperWeights::F16, 11, true});
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::filesystem::path manifest = manifest_dir / "manifest.json";
  std::ofstream(manifest) << nlohmann::json{{"tiny", {{"size", bytes.size()}, {"sha256", pelko::testing::sha256_hex(bytes)}}}}
                                 .dump();
  return manifest;
}

}  // namespace pelko::test
