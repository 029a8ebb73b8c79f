#pragma once
// The engines' folder of a transcription test process and the engine slots
// on it: the slots are filled once per process, so every test of a process
// uses this folder. The slots' engines trust the stand-ins made at the start
// of the process: random-weight Whisper models of the published shapes and
// the Parakeet fixture model; a test places them under catalogue names.

#include <algorithm>
#include <cstdlib>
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
using Config = Result<std::optional<TranscriptConfig>>;

// The Whisper stand-ins: each catalogue name a test places, with its weights.
inline const std::map<std::string, pelko::testing::WhisperWeights>& whisper_stand_ins() {
  static const std::map<std::string, pelko::testing::WhisperWeights> names = {
      {"tiny", pelko::testing::WhisperWeights::F16},
      {"tiny-q5_1", pelko::testing::WhisperWeights::Q5_1},
  };
  return names;
}

struct EngineProcess {
  pelko::testing::TempDir dir{"pelko-transcription-engines"};
  EngineSlots slots;
};

inline EngineProcess& engine_process() {
  static EngineProcess* process = [] {
    auto* p = new EngineProcess;
    const fs::path made = p->dir.path() / "stand-ins";
    fs::create_directories(made / "parakeet");
    whisper_engine::ManifestOverrides whisper;
    for (const auto& [name, weights] : whisper_stand_ins()) {
      const fs::path file = made / ("ggml-" + name + ".bin");
      pelko::testing::write_whisper_model(file, {pelko::testing::WhisperShape::tiny(), weights, 7, true});
      whisper[name] = {fs::file_size(file), common::sha256_of_file(file).value()};
    }
    const fs::path int8 = parakeet_engine::testing::generate_int8_hello_world(made / "parakeet");
    parakeet_engine::ParakeetManifestOverride parakeet;
    for (const auto& row : parakeet_engine::parakeet_model_catalog()) {
      for (auto& [file, entry] : parakeet_engine::testing::manifest_of(int8))
        parakeet[std::string(row.name)][file] = parakeet_engine::ParakeetFileOverride{entry.size, entry.sha256, std::nullopt};
    }
    p->slots = {std::make_shared<whisper_engine::WhisperSlot>(std::move(whisper)),
                std::make_shared<parakeet_engine::ParakeetSlot>(std::move(parakeet))};
    whisper_engine::set_models_directory(*p->slots.whisper, p->dir.path());
    parakeet_engine::set_parakeet_models_directory(*p->slots.parakeet, p->dir.path());
    // The engines live as long as the process, so the folder's own clean-up
    // never runs; its models (about 200 MB) go when the process ends.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(engine_process().dir.path(), ignored);
    });
    return p;
  }();
  return *process;
}

inline const fs::path& data_dir() { return engine_process().dir.path(); }
// The engine slots of this process, with their models folders in data_dir().
inline const EngineSlots& engine_slots() { return engine_process().slots; }

// Puts the random-weight stand-in of `name` (published shapes, so the size is
// what discovery expects) under its catalogue name.
inline void place_whisper_model(const std::string& name) {
  ASSERT_TRUE(whisper_stand_ins().contains(name)) << name << " has no stand-in";
  fs::copy_file(data_dir() / "stand-ins" / ("ggml-" + name + ".bin"), data_dir() / "models" / ("ggml-" + name + ".bin"),
                fs::copy_options::overwrite_existing);
}

// Installs the "hello world." fixture under each Parakeet catalogue name given,
// and removes the folders of the others.
inline void place_parakeet_models(const std::vector<std::string>& names) {
  for (const auto& row : parakeet_engine::parakeet_model_catalog()) {
    const fs::path dir = data_dir() / "models" / "parakeet" / std::string(row.name);
    fs::remove_all(dir);
    if (std::find(names.begin(), names.end(), row.name) == names.end()) continue;
    fs::create_directories(dir.parent_path());
    fs::copy(data_dir() / "stand-ins" / "parakeet" / "int8", dir, fs::copy_options::recursive);
  }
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
inline Config read_failure() { return fail(std::string("Failed to get transcript config: locked")); }

}  // namespace pelko::transcription::testing
