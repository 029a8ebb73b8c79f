/*
 * Supplies the Groq side of the shared keyed model listing: the request's address and key header,
 * the reader of the reply, the fixed fall-back and the JSON form of the result. A call builds a
 * new description and hands it to llm::list_provider_models, which picks the key, consults the
 * cache and calls back into the reader or the fall-back. The cache belongs to the caller; the only
 * lasting state here is the logger.
 */
#include "llm/groq/models.hpp"

#include <array>

#include "platform/base/json_optional.hpp"
#include "platform/base/strict_json.hpp"
#include "common/text.hpp"

namespace pelko::groq {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("app_lib::groq::groq");
  return instance;
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<GroqModel>& models) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    out.push_back({{"id", m.id}, {"owned_by", m.owned_by}});
  }
  return out;
}

bool is_groq_chat_model(std::string_view id) {
  const std::string lower = common::to_lower(id);
  constexpr std::array<std::string_view, 4> excluded = {"whisper", "embed", "guard", "tool-use"};
  for (auto word : excluded) {
    // The word may stand anywhere in the id, so "whisper-large-v3" and "Llama-Guard-3-8B" are both
    // left out.
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<GroqModel> groq_fallback_models() { return {GroqModel{"llama-3.3-70b-versatile", std::nullopt}}; }

Result<std::vector<GroqModel>> read_groq_chat_models(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(std::move(root.error()));
  auto reply = strict_json::Fields::of(*root, "struct GroqApiResponse", 1);
  if (!reply) return fail(std::move(reply.error()));
  auto data = reply->required<std::vector<strict_json::Value>>("data");
  if (!data) return fail(std::move(data.error()));

  std::vector<GroqModel> out;
  for (const auto& item : *data) {
    // One malformed entry fails the whole reply, even if the filter would have dropped that model;
    // the shared listing then answers with the fall-back.
    auto fields = strict_json::Fields::of(item, "struct GroqApiModel", 3);
    if (!fields) return fail(std::move(fields.error()));
    auto id = fields->required<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    // The field must be present as text, but its value is not used.
    if (auto object = fields->required<std::string>("object"); !object) return fail(std::move(object.error()));
    auto owner = fields->optional<std::string>("owned_by");
    if (!owner) return fail(std::move(owner.error()));
    if (is_groq_chat_model(*id)) out.push_back({std::move(*id), std::move(*owner)});
  }
  // This can be empty when the filter drops every entry, which the shared listing also answers
  // with the fall-back.
  return out;
}

llm::KeyedModelList<GroqModel> groq_model_list(const std::string& base_url) {
  llm::KeyedModelList<GroqModel> list;
  // The logger is a function-local static, so the pointer stays valid however long the description
  // is kept.
  list.logger = &logger();
  list.provider = "Groq";
  list.credential_error = "Could not access the stored Groq credential";
  list.request.url = base_url + "/openai/v1/models";
  list.request.key_header = "Authorization";
  list.request.key_prefix = "Bearer ";
  list.fallback = groq_fallback_models;
  list.read_chat_models = read_groq_chat_models;
  return list;
}

Result<std::vector<GroqModel>> get_groq_models(const std::optional<std::string>& api_key,
                                               const llm::StoredKeyLookup& stored, const std::string& base_url,
                                               llm::ModelListCache<GroqModel>& cache) {
  return llm::list_provider_models(groq_model_list(base_url), api_key, stored, cache);
}

}  // namespace pelko::groq
