#pragma once
// The chat models of the user's Anthropic account, for the model picker: the
// provider's models list with the user's key, filtered to Claude models, kept
// 300 seconds, and a fixed list of four whenever the provider gives nothing
// usable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "llm/model_list.hpp"

namespace pelko::anthropic {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct AnthropicModel {
  std::string id;
  std::optional<std::string> display_name;
  bool operator==(const AnthropicModel&) const = default;
};

nlohmann::ordered_json to_json(const std::vector<AnthropicModel>& models);

// The four models answered when the provider cannot be asked.
std::vector<AnthropicModel> anthropic_fallback_models();

// The Claude models (ids starting with "claude-", in any letter case) of a
// models reply ({"data": [{"id", "display_name"?, "created_at"?}]}), in reply
// order.
Result<std::vector<AnthropicModel>> read_anthropic_chat_models(std::string_view body);

llm::KeyedModelList<AnthropicModel> anthropic_model_list(const std::string& base_url);

// The command body of `get_anthropic_models`: the list of the provider at
// `base_url`, kept in `cache` (the application keeps one).
Result<std::vector<AnthropicModel>> get_anthropic_models(const std::optional<std::string>& api_key,
                                                         const llm::StoredKeyLookup& stored,
                                                         const std::string& base_url,
                                                         llm::ModelListCache<AnthropicModel>& cache);

}  // namespace pelko::anthropic
