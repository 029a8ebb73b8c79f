#pragma once
// The four built-in summary models, compiled into the program: their names,
// files, pinned download (address, exact size, SHA-256), prompt format,
// sampling settings, context window and licence. Everything else of the
// built-in model looks them up here; nothing adds or edits a model at run time
// except a test manifest (BuiltinModelOverrides) handed to the model manager.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::builtin_ai {

struct BuiltinModelSpec {
  std::string name;          // "qwen3.5:2b": the key the interface and the settings use
  std::string display_name;  // "Qwen 3.5 2B (Balanced)"
  std::string gguf_file;     // the file's name inside the built-in models folder
  std::string template_id;   // "qwen3.5_nonthinking" or "gemma3" (chat_template.hpp)
  std::string download_url;  // pinned to one revision, so the bytes never change
  std::string sha256;        // of the complete file, 64 lower-case hexadecimal characters
  std::vector<std::string> stop_tokens;
  // Sampling, stored raw; the generation client sanitises them.
  float temperature = 0;
  std::int32_t top_k = 0;
  float top_p = 0;
  float presence_penalty = 0;
  float frequency_penalty = 0;
  float repeat_penalty = 0;
  std::int32_t penalty_last_n = 0;
  std::string description;
  std::string license_name;
  std::string license_url;
  std::uint64_t size_bytes = 0;  // exact length of the file
  std::uint64_t size_mb = 0;     // nominal size shown to the user (1 MB = 2^20 bytes); a stored number
  std::uint32_t context_size = 0;  // tokens given to the helper
};

// A stand-in for one model's pinned file, for tests: a random-weight model of
// the real format takes the place of a published one, downloaded from `url`
// when given (a local test server).
struct BuiltinModelOverride {
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> url;
};
// By model name; names outside the catalogue are ignored.
using BuiltinModelOverrides = std::map<std::string, BuiltinModelOverride, std::less<>>;

// Every entry, in catalogue order (qwen3.5:2b, qwen3.5:4b, gemma3:4b,
// gemma3:1b), with the pinned size, digest and (when given) address replaced
// by `overrides` where it names the model; the nominal size follows an
// overriding size.
std::vector<BuiltinModelSpec> builtin_model_catalog(const BuiltinModelOverrides& overrides = {});

// The entry named exactly `name` (case-sensitive, no trimming); none for any
// other name. Reads no file.
std::optional<BuiltinModelSpec> builtin_model_by_name(std::string_view name, const BuiltinModelOverrides& overrides = {});

// `base`/models/summary/<gguf_file>; "Unknown model: {name}" (NotFound) for a
// name outside the catalogue.
Result<std::filesystem::path> builtin_model_path(const std::filesystem::path& base, std::string_view name);

// The built-in models folder under the application data folder.
std::filesystem::path builtin_models_dir(const std::filesystem::path& app_data_dir);

// The model for a machine with `total_memory_bytes` of memory: "qwen3.5:4b"
// from 14 GiB (15,032,385,536 bytes, compared on the bytes) up, else
// "qwen3.5:2b". Logs the memory in whole GiB.
std::string recommended_builtin_model(std::uint64_t total_memory_bytes);

// The rank of a model when several are installed: qwen3.5:4b 4, qwen3.5:2b 3,
// gemma3:4b 2, gemma3:1b 1, any other name 0.
int builtin_model_priority(std::string_view name);

}  // namespace pelko::builtin_ai
