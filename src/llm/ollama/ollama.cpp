/*
 * Checks and formats the values that the list, pull and delete operations have in common. Names
 * and endpoints pass through here before a request is built, and the texts for list errors and
 * sizes are made here. Each function works from its arguments alone, so calls may overlap freely.
 */
#include "llm/ollama/ollama.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "llm/endpoint.hpp"

namespace pelko::ollama {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

// Explicit ranges keep the test independent of the locale. Bytes of 0x80 and above match no range
// or case and are refused, whether char is signed or not.
bool allowed_in_name(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '/':
    case ':':
    case '@':
    case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const OllamaModel& model) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = model.name;
  j["id"] = model.id;
  j["size"] = model.size;
  j["modified"] = model.modified;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<OllamaModel>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The list starts as an array, so an empty vector gives [] and not null.
  for (const auto& m : models) list.push_back(to_json(m));
  return list;
}

std::string OllamaError::message() const {
  // There is no default case, so a compiler can warn when a new Kind has no text; the return after
  // the switch serves values outside the enumeration.
  switch (kind) {
    case Kind::Timeout:
      return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
    case Kind::NetworkError:
      return fmt::format("Network error: {}. Please check your connection and endpoint URL.", detail);
    case Kind::InvalidEndpoint:
      return fmt::format("Invalid endpoint: {}. Please check the URL format.", detail);
    case Kind::ServerError:
      return fmt::format("Ollama server error: {}", detail);
    case Kind::NoModels:
      return "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
    case Kind::ParseError:
      return fmt::format("Failed to parse server response: {}", detail);
  }
  return detail;
}

Result<std::string> validate_ollama_model_name(std::string_view name) {
  const std::string_view trimmed = common::trim_white_space(name);
  // The length is in bytes: 101 two-byte characters make 202 bytes and get this message, while 100
  // of them pass here and fail the character test below.
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    return fail("Ollama model name must contain between 1 and 200 characters", ErrorKind::InvalidData);
  }
  // Every byte of a non-ASCII character is outside the allowed set, so a byte
  // walk finds the same first offender as a character walk.
  for (char c : trimmed) {
    if (!allowed_in_name(c)) return fail("Ollama model name contains unsupported characters", ErrorKind::InvalidData);
  }
  return std::string(trimmed);
}

bool is_local_ollama_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint || endpoint->empty()) return true;
  return llm::is_loopback_endpoint(*endpoint);
}

std::string format_model_size(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = kKiB * 1024;
  constexpr std::int64_t kGiB = kMiB * 1024;
  // The unit is chosen before rounding, and each bound belongs to the larger unit: 1024 gives "1.0
  // KB", while 1048575 still gives "1024.0 KB". GB is the largest unit, so 2 TiB shows as "2048.0
  // GB".
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

Result<std::string> resolve_endpoint(const std::optional<std::string>& endpoint) {
  return llm::validate_llm_endpoint(endpoint ? std::string_view(*endpoint) : kDefaultEndpoint);
}

}  // namespace pelko::ollama
