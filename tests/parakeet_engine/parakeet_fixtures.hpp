#pragma once
// Test models for the Parakeet engine: tiny ONNX graphs with the names,
// element types and axis layouts of the published exports, written at test
// time by tests/fixtures/parakeet/make_parakeet_models.py with Debian's
// python3-onnx. Their decoder-joint network plays a script, so that decoding
// has a known result (see the script's description of the graphs).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/run.hpp"

namespace pelko::parakeet_engine::testing {

// The vocabulary every fixture model uses.
inline constexpr std::size_t kVocabSize = 8;
inline constexpr std::int32_t kBlank = 7;
inline constexpr std::int32_t kErrorToken = 6;  // what the graphs emit when their inputs are wired wrong
inline const char* const kVocabText =
    "\u2581hello 0\n\u2581world 1\n. 2\nlo 3\n\u2581a 4\n\u2581, 5\n<err> 6\n<blk> 7\n";
inline const std::vector<std::string> kVocab = {" hello", " world", ".", "lo", " a", " ,", "<err>", "<blk>"};

// Samples per encoder frame of the fixture graphs (160 per feature frame, 8 feature frames).
inline constexpr std::size_t kSamplesPerFrame = 1280;
// A buffer of `frames` encoder frames; the 1,000 extra samples make no frame of their own.
inline std::vector<float> samples_for_frames(std::size_t frames) {
  return std::vector<float>(frames * kSamplesPerFrame + 1000, 0.1f);
}

// Scores with `token` and duration index `duration` highest.
inline std::vector<float> scores(std::int32_t token, std::size_t duration, std::size_t durations = 5) {
  std::vector<float> s(kVocabSize + durations, 0.0f);
  s[static_cast<std::size_t>(token)] = 5.0f;
  if (durations > 0) s[kVocabSize + duration] = 5.0f;
  return s;
}

inline nlohmann::json score_json(const std::vector<float>& scores) {
  nlohmann::json out = nlohmann::json::array();
  for (float v : scores) {
    if (v != v) out.push_back("nan");
    else out.push_back(v);
  }
  return out;
}

// A model description for the generator with the shared vocabulary; callers add
// "frames", "script", "emissions" and variants.
inline nlohmann::json model_description() {
  return {{"vocab_size", kVocabSize}, {"blank", kBlank}, {"error_token", kErrorToken}};
}

// The model whose decoder emits " hello", " world" and "." on frames 0 to 2,
// so that samples_for_frames(3) reads "hello world.".
inline nlohmann::json hello_world_description() {
  auto desc = model_description();
  desc["frames"] = 3;
  desc["emissions"] = {0, 1, 2};
  desc["script"] = {{{"t", 0}, {"n", 0}, {"scores", score_json(scores(0, 1))}},
                    {{"t", 1}, {"n", 1}, {"scores", score_json(scores(1, 1))}},
                    {{"t", 2}, {"n", 2}, {"scores", score_json(scores(2, 1))}}};
  return desc;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Writes each (folder, desc) model below `root`, with the shared vocabulary.
inline void generate_models(const std::filesystem::path& root,
                            const std::vector<std::pair<std::string, nlohmann::json>>& models) {
  nlohmann::json all = {{"models", nlohmann::json::array()}};
  for (const auto& [name, desc] : models) {
    nlohmann::json m = desc;
    m["dir"] = (root / name).string();
    all["models"].push_back(std::move(m));
  }
  const auto description_path = root / "models.json";
  write_file(description_path, all.dump());
  const std::string script = std::string(PELKO_SOURCE_DIR) + "/tests/fixtures/parakeet/make_parakeet_models.py";
  auto out = process::run(process::Command("/usr/bin/python3").args({script, description_path.string()}),
                          std::chrono::minutes(2));
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  ASSERT_TRUE(out->success()) << out->stderr_data;
  for (const auto& [name, desc] : models) write_file(root / name / "vocab.txt", kVocabText);
}

}  // namespace pelko::parakeet_engine::testing
