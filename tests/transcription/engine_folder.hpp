#pragma once
// The engines' folder of a transcription test process: the process-wide
// engine slots are filled once per process, on the folder recorded first, so
// every test of a process uses this one. Random-weight Whisper models and the
// Parakeet fixture model are put under catalogue names and trusted.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/model_check.hpp"
#include "fixtures/inference/whisper_model_file.hpp"
#include "parakeet_engine/catalog.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/engine_fixtures.hpp"
#include "common/verify.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::transcription::testing {

namespace fs = std::filesystem;
using Config = std::expected<std::optional<TranscriptConfig>, std::string>;

inline const fs::path& data_dir() {
  static pelko::testing::TempDir* dir = [] {
    auto* d = new pelko::testing::TempDir("pelko-transcription-engines");
    whisper_engine::set_models_directory(d->path());
    parakeet_engine::set_parakeet_models_directory(d->path());
    return d;
  }();
  return dir->path();
}

// Trusted Whisper models of this process.
inline std::map<std::string, whisper_engine::ManifestOverride>& whisper_manifest() {
  static std::map<std::string, whisper_engine::ManifestOverride> manifest;
  return manifest;
}

// Puts a random-weight model (published shapes, so the size is what
// discovery expects) under a catalogue name and trusts it.
inline void place_whisper_model(const std::string& name,
                                pelko::testing::WhisperWeights weights = pelko::testing::WhisperWeights::F16) {
  const fs::path file = data_dir() / "models" / ("ggml-" + name + ".bin");
  pelko::testing::write_whisper_model(file, {pelko::testing::WhisperShape::tiny(), weights, 7, true});
  whisper_manifest()[name] = {fs::file_size(file), common::sha256_of_file(file).value()};
  whisper_engine::override_trusted_whisper_models(whisper_manifest());
}

// Installs the "hello world." fixture under each Parakeet catalogue name given
// and trusts exactly those files.
inline void place_parakeet_models(const std::vector<std::string>& names) {
  const fs::path generated = data_dir() / "generated";
  if (!fs::exists(generated / "int8")) {
    fs::create_directories(generated);
    parakeet_engine::testing::generate_int8_hello_world(generated);
  }
  parakeet_engine::ParakeetManifestOverride manifest;
  for (const auto& name : names) {
    const fs::path dir = data_dir() / "models" / "parakeet" / name;
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    fs::copy(generated / "int8", dir, fs::copy_options::recursive);
    for (auto& [file, entry] : parakeet_engine::testing::manifest_of(dir))
      manifest[name][file] = parakeet_engine::ParakeetFileOverride{entry.size, entry.sha256, std::nullopt};
  }
  parakeet_engine::override_trusted_parakeet_files(manifest);
}

// A reader answering `answers` in turn (the last one from then on), counting its calls.
struct ScriptedReader {
  std::vector<Config> answers;
  int calls = 0;
  TranscriptConfigReader reader() {
    return [this]() -> Config { return answers[std::min<std::size_t>(calls++, answers.size() - 1)]; };
  }
};

inline Config saved(std::string provider, std::string model) {
  return TranscriptConfig{std::move(provider), std::move(model)};
}
inline Config read_failure() { return std::unexpected(std::string("Failed to get transcript config: locked")); }

}  // namespace pelko::transcription::testing
