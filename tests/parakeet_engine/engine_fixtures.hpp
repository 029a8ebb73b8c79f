#pragma once
// Model folders for the engine tests: the fixture graphs under the int8 file
// names of a catalogue model, with a test manifest that trusts exactly those
// files.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parakeet_engine/catalog.hpp"
#include "parakeet_fixtures.hpp"
#include "common/verify.hpp"

namespace pelko::parakeet_engine::testing {

inline constexpr const char* kV3 = "parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* kV2 = "parakeet-tdt-0.6b-v2-int8";

// The manifest entries of the int8 files in `dir`, as they are now.
inline std::map<std::string, ParakeetFileOverride> manifest_of(const std::filesystem::path& dir) {
  std::map<std::string, ParakeetFileOverride> files;
  for (auto f : INT8_LAYOUT) {
    const auto path = dir / f;
    auto digest = common::sha256_of_file(path);
    EXPECT_TRUE(digest.has_value()) << path;
    files[std::string(f)] = {std::filesystem::file_size(path), digest.value_or("")};
  }
  return files;
}

// Copies a generated model folder (FP32 names) into `dir` under the int8 names.
inline void install_int8(const std::filesystem::path& generated, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::copy_file(generated / "encoder-model.onnx", dir / "encoder-model.int8.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(generated / "decoder_joint-model.onnx", dir / "decoder_joint-model.int8.onnx",
                fs::copy_options::overwrite_existing);
  fs::copy_file(generated / "nemo128.onnx", dir / "nemo128.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(generated / "vocab.txt", dir / "vocab.txt", fs::copy_options::overwrite_existing);
}

// Generates the "hello world." model below `root` and installs it under the
// int8 names in root/int8, which it gives.
inline std::filesystem::path generate_int8_hello_world(const std::filesystem::path& root) {
  generate_models(root, {{"basic", hello_world_description()}});
  install_int8(root / "basic", root / "int8");
  return root / "int8";
}

// The "hello world." model generated below `dir`, installed as the v3 model in
// the models folder `models_dir`, with a manifest in `dir` that trusts exactly
// its files; gives the manifest's path (pelko-invoke's --parakeet-manifest).
inline std::filesystem::path place_v3_model(const std::filesystem::path& models_dir, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "generated");
  const std::filesystem::path generated = generate_int8_hello_world(dir / "generated");
  const std::filesystem::path model = models_dir / "parakeet" / kV3;
  std::filesystem::create_directories(model.parent_path());
  std::filesystem::copy(generated, model, std::filesystem::copy_options::recursive);
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [file, entry] : manifest_of(model)) files[file] = {{"size", entry.size}, {"sha256", entry.sha256}};
  const std::filesystem::path manifest = dir / "parakeet-manifest.json";
  std::ofstream(manifest) << nlohmann::json{{kV3, files}}.dump();
  return manifest;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes one byte of a file, keeping its length.
inline void flip_byte(const std::filesystem::path& file, std::streamoff at = 10) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char c = 0;
  f.get(c);
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x5A));
}

}  // namespace pelko::parakeet_engine::testing
