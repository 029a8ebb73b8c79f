#pragma once
// A model's metadata on an Ollama server, above all its context window, which
// decides whether a long transcript is summarised in chunks. The server's
// /api/show is asked and the answer kept for five minutes per model and
// endpoint.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::ollama {

// The context size every derivation step falls back to.
inline constexpr std::uint64_t kDefaultContextSize = 4000;

struct OllamaModelMetadata {
  std::string name;            // the trimmed model name
  std::string parameter_size;  // from the reply's details; "unknown" in a fall-back record
  std::string family;          // from the reply's details; a fall-back record's name before ':'
  std::uint64_t context_size = kDefaultContextSize;

  bool operator==(const OllamaModelMetadata&) const = default;
};

// Records by "name::endpoint", fresh for `ttl` after their fetch. Lookups read
// together; an insertion writes alone; no lock is held across a request.
// Entries are replaced by newer fetches and never removed.
class OllamaMetadataCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit OllamaMetadataCache(std::chrono::nanoseconds ttl = std::chrono::seconds(300),
                               Clock now = std::chrono::steady_clock::now);

  // A copy of the record, while it is younger than the time-to-live.
  std::optional<OllamaModelMetadata> fresh(const std::string& key) const;
  void store(const std::string& key, OllamaModelMetadata record);

 private:
  struct Entry {
    OllamaModelMetadata record;
    std::chrono::steady_clock::time_point fetched;
  };
  std::chrono::nanoseconds ttl_;
  Clock now_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The model's metadata: from the cache while fresh, else from POST
// {endpoint}/api/show {"name", "verbose": true} within `limit`. The context
// size is the first of: model_info's "{family}.context_length",
// "{family}.context_size", "context_length", "context_size" (a non-negative
// integer); the modelfile's first "PARAMETER num_ctx N"; the family table
// (by the family, else the name); 4000. A step that yields exactly 4000
// counts as having found nothing. A reply with an error status gives
// family_context_default(name), which is cached too. Errors, none cached:
//   the name check's or validate_llm_endpoint's text
//   "Ollama metadata request timed out" | "Could not connect to the configured
//   Ollama server" | "Ollama metadata request failed"
//   "Failed to parse the Ollama metadata response"
Result<OllamaModelMetadata> fetch_ollama_model_metadata(const std::optional<std::string>& endpoint,
                                                        std::string_view model_name, OllamaMetadataCache& cache,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// The context size named in `model_info` for `family`, or 4000.
std::uint64_t context_from_model_info(const nlohmann::ordered_json& model_info, std::string_view family);
// The first "PARAMETER num_ctx N" of a modelfile, or 4000.
std::uint64_t context_from_modelfile(std::string_view modelfile);
// The size of the first family-table word that the lower-cased text holds
// (codellama 16384, llama 4096, mistral 8192, phi 2048, qwen 8192, gemma
// 8192, deepseek 16384, neural-chat 4096), or 4000.
std::uint64_t family_context_size(std::string_view text);
// The record used when the server answers with an error status:
// {name, "unknown", name up to its first ':', family_context_size(name)}.
OllamaModelMetadata family_context_default(std::string_view model_name);

// The command: the context size, or 4000 when the lookup fails. Only the name
// and endpoint checks are errors. The application keeps the command's cache
// apart from the summary runs'.
Result<std::uint64_t> get_ollama_model_context(std::string_view model_name, const std::optional<std::string>& endpoint,
                                               OllamaMetadataCache& cache);

}  // namespace pelko::ollama
