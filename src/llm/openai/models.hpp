#pragma once
// The chat models of the user's OpenAI account, for the model picker: the
// provider's models list with the user's key, filtered to chat models, kept
// 300 seconds, and a fixed list whenever the provider gives nothing usable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "llm/model_list.hpp"

namespace pelko::openai {

struct OpenAIModel {
  std::string id;
  bool operator==(const OpenAIModel&) const = default;
};

nlohmann::ordered_json to_json(const std::vector<OpenAIModel>& models);

// A model id of a chat model: it starts with "gpt-", "o1-", "o3-", "o4-" or
// "chatgpt-" and names no embedding, speech, image, completion-only, realtime
// or audio model. Letter case does not matter.
bool is_openai_chat_model(std::string_view id);

// The 23 models answered when the provider cannot be asked.
std::vector<OpenAIModel> openai_fallback_models();

// The chat models of a models reply ({"data": [{"id", "object", "owned_by"}]}),
// in reply order.
Result<std::vector<OpenAIModel>> read_openai_chat_models(std::string_view body);

// The list's steps for the provider at `base_url`.
llm::KeyedModelList<OpenAIModel> openai_model_list(const std::string& base_url);

// The command body of `get_openai_models`: the list of the provider at
// `base_url`, kept in `cache` (the application keeps one).
Result<std::vector<OpenAIModel>> get_openai_models(const std::optional<std::string>& api_key,
                                                   const llm::StoredKeyLookup& stored, const std::string& base_url,
                                                   llm::ModelListCache<OpenAIModel>& cache);

}  // namespace pelko::openai
