#pragma once
// The chat models of the user's Groq account, for the model picker: the
// provider's OpenAI-compatible models list with the user's key, filtered to
// chat models, kept 300 seconds, and a fixed list whenever the provider gives
// nothing usable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "llm/model_list.hpp"

namespace pelko::groq {

struct GroqModel {
  std::string id;
  std::optional<std::string> owned_by;
  bool operator==(const GroqModel&) const = default;
};

nlohmann::ordered_json to_json(const std::vector<GroqModel>& models);

// A model id of a chat model: it names no speech, embedding, guard or
// tool-use model. Letter case does not matter.
bool is_groq_chat_model(std::string_view id);

// The one model answered when the provider cannot be asked.
std::vector<GroqModel> groq_fallback_models();

// The chat models of a models reply ({"data": [{"id", "object", "owned_by"?}]}),
// in reply order.
Result<std::vector<GroqModel>> read_groq_chat_models(std::string_view body);

llm::KeyedModelList<GroqModel> groq_model_list(const std::string& base_url);

// The command body of `get_groq_models`: the list of the provider at
// `base_url`, kept in `cache` (the application keeps one).
Result<std::vector<GroqModel>> get_groq_models(const std::optional<std::string>& api_key,
                                               const llm::StoredKeyLookup& stored, const std::string& base_url,
                                               llm::ModelListCache<GroqModel>& cache);

}  // namespace pelko::groq
