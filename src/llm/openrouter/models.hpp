#pragma once
// The public OpenRouter model list, for the model picker: fetched without a
// key on every call, passed on in full, and every failure reported as one text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::openrouter {

struct OpenRouterModel {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> prompt_price;
  std::optional<std::string> completion_price;
  bool operator==(const OpenRouterModel&) const = default;
};

nlohmann::ordered_json to_json(const std::vector<OpenRouterModel>& models);

// Every model of a models reply, in reply order: a model without a name is
// "Unknown"; the context length is the top provider's when it gave one, else
// the model's own; the prices are the reply's texts.
Result<std::vector<OpenRouterModel>> read_openrouter_models(std::string_view body);

struct OpenRouterRequest {
  std::string url;
  // The wait for the reply's status line and headers, and then, once more,
  // for the whole body.
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  int max_redirects = 10;
};

// The models request to the OpenRouter host at `base_url`.
OpenRouterRequest openrouter_models_request(const std::string& base_url);

// The list, or one of
//   "Failed to make HTTP request: {}"      (not sent, no reply in time)
//   "HTTP request failed with status: {}"  ("429 Too Many Requests")
//   "Failed to parse JSON response: {}"    (the body could not be read or decoded)
Result<std::vector<OpenRouterModel>> fetch_openrouter_models(const OpenRouterRequest& request);

}  // namespace pelko::openrouter
