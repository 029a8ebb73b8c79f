#pragma once
// The two Parakeet models the application knows, their file layouts, and the
// pinned manifest that gives every published file's exact size and SHA-256
// digest and its download address.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelko::parakeet_engine {

enum class QuantizationType { FP32, Int8 };
// "FP32" or "Int8".
std::string_view to_string(QuantizationType q);

struct ParakeetCatalogEntry {
  std::string_view name;
  std::string_view speed;
  uint32_t size_mb;  // approximate size shown to the user (MiB)
  QuantizationType quantization;
  std::string_view description;
};

// The catalogue in its fixed order, which is the order of every model list.
std::span<const ParakeetCatalogEntry> parakeet_model_catalog();
bool is_parakeet_catalog_model(std::string_view name);

// The files of a model folder, in the order they are verified and downloaded.
inline constexpr std::array<std::string_view, 4> INT8_LAYOUT = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                                                 "nemo128.onnx", "vocab.txt"};
inline constexpr std::array<std::string_view, 5> FP32_LAYOUT = {"encoder-model.onnx", "encoder-model.onnx.data",
                                                                 "decoder_joint-model.onnx", "nemo128.onnx", "vocab.txt"};
std::span<const std::string_view> layout_files(QuantizationType q);

struct TrustedArtifact {
  uint64_t size = 0;   // exact length in bytes
  std::string sha256;  // 64 lowercase hexadecimal characters
};

// Entries that stand in for the pinned size and digest, and optionally the
// address, of single files of named models, for tests and the test tool only
// (the application trusts the pinned manifest): a fixture-sized model served
// locally can stand in for a published one. Files outside the seven published
// names are ignored.
struct ParakeetFileOverride {
  uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> url;
};
using ParakeetManifestOverride = std::map<std::string, std::map<std::string, ParakeetFileOverride>>;

// The manifest entry of one file of a model: its entry in `overrides`, else
// the v2 table when the name holds "-v2-", the v3 table for any other name;
// none for a file outside the seven published names.
std::optional<TrustedArtifact> trusted_parakeet_file(std::string_view model_name, std::string_view file_name,
                                                     const ParakeetManifestOverride& overrides = {});

// Where a file of a model is published: its address in `overrides`, else the
// model host's resolve address of the repository at its pinned revision
// ("-v2-" names take the v2 export).
std::string parakeet_file_url(std::string_view model_name, std::string_view file_name,
                              const ParakeetManifestOverride& overrides = {});

}  // namespace pelko::parakeet_engine
