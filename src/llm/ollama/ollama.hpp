#pragma once
// What every operation on an Ollama server shares: the address an absent
// endpoint stands for, when an endpoint is this machine, what a model name may
// hold, the model-list entry shown to the interface and the list's errors.
// Everything here is pure and holds no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::ollama {

// The local Ollama server at its standard port. Used only when no endpoint is
// given at all; it passes validate_llm_endpoint as it stands.
inline constexpr std::string_view kDefaultEndpoint = "http://localhost:11434";

// One installed model as the interface lists it; the same four texts whether
// the server or the command-line program listed it.
struct OllamaModel {
  std::string name;
  std::string id;
  std::string size;      // display text ("4.3 GB")
  std::string modified;  // display text, as the source gave it

  bool operator==(const OllamaModel&) const = default;
};

// {"name","id","size","modified"} in that order; a list is an array of them.
nlohmann::ordered_json to_json(const OllamaModel& model);
nlohmann::ordered_json to_json(const std::vector<OllamaModel>& models);

// An error of the model list and the one text the interface shows for it.
struct OllamaError {
  enum class Kind { Timeout, NetworkError, InvalidEndpoint, ServerError, NoModels, ParseError };
  Kind kind;
  std::string detail;  // the placeholder's text; unused by Timeout and NoModels

  //   Timeout          "Request timed out after 5 seconds. Please check if the Ollama server is running."
  //   NetworkError     "Network error: {}. Please check your connection and endpoint URL."
  //   InvalidEndpoint  "Invalid endpoint: {}. Please check the URL format."
  //   ServerError      "Ollama server error: {}"
  //   NoModels         "No models found on the Ollama server. Please pull models using 'ollama pull <model>'."
  //   ParseError       "Failed to parse server response: {}"
  std::string message() const;
};

// The user's model name without surrounding Unicode white space, or:
//   "Ollama model name must contain between 1 and 200 characters"  (1 to 200
//       bytes of UTF-8 after trimming; tested first)
//   "Ollama model name contains unsupported characters"  (anything but ASCII
//       letters, digits and - . / : @ _)
// Every later use of the name (request bodies, events, cache keys, the set of
// downloads) takes the trimmed name returned here.
Result<std::string> validate_ollama_model_name(std::string_view name);

// Whether `endpoint` (a normalised endpoint, or none) is this machine: none or
// empty, the host localhost in any letter case, an IPv4 address 127.x.x.x or
// exactly ::1. Text that is no absolute URL is not local.
bool is_local_ollama_endpoint(const std::optional<std::string>& endpoint);

// A byte count for display, in powers of 1024 labelled KB, MB and GB with one
// decimal: 512 -> "512 B", 1536 -> "1.5 KB", 4661224676 -> "4.3 GB". Counts
// below 1024, negative ones included, are whole bytes.
std::string format_model_size(std::int64_t bytes);

// The endpoint an operation talks to: the default when none is given, else the
// given text after validate_llm_endpoint (whose message is the error). An
// endpoint that is present but empty is refused, not replaced.
Result<std::string> resolve_endpoint(const std::optional<std::string>& endpoint);

}  // namespace pelko::ollama
