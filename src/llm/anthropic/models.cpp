/*
 * Supplies the Claude model list by describing the provider to the shared model-list code.
 * get_anthropic_models builds a fresh description per call and hands it to
 * llm::list_provider_models together with the key sources and the caller's cache. The description
 * carries the request, the reply parser and the fixed fallback list as callbacks, so this code
 * sends nothing itself.
 */
#include "llm/anthropic/models.hpp"

#include "platform/base/json_optional.hpp"
#include "platform/base/strict_json.hpp"
#include "common/text.hpp"

namespace pelko::anthropic {

namespace {

// The model list keeps a pointer to this logger, so it has to be a static that outlives each list.
const log::Logger& logger() {
  static const log::Logger instance("app_lib::anthropic::anthropic");
  return instance;
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<AnthropicModel>& models) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    out.push_back({{"id", m.id},
                   {"display_name", m.display_name}});
  }
  return out;
}

std::vector<AnthropicModel> anthropic_fallback_models() {
  return {
      {"claude-sonnet-4-5-20250929", "Claude 4.5 Sonnet"},
      {"claude-haiku-4-5-20251001", "Claude 4.5 Haiku"},
      {"claude-opus-4-1-20250805", "Claude 4.1 Opus"},
      {"claude-sonnet-4-20250514", "Claude 4 Sonnet"},
  };
}

Result<std::vector<AnthropicModel>> read_anthropic_chat_models(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(std::move(root.error()));
  auto reply = strict_json::Fields::of(*root, "struct AnthropicApiResponse", 1);
  if (!reply) return fail(std::move(reply.error()));
  auto data = reply->required<std::vector<strict_json::Value>>("data");
  if (!data) return fail(std::move(data.error()));

  std::vector<AnthropicModel> out;
  // One malformed entry fails the whole reply, even an entry whose id the filter below would have
  // dropped, because the fields are checked first.
  for (const auto& item : *data) {
    auto fields = strict_json::Fields::of(item, "struct AnthropicApiModel", 3);
    if (!fields) return fail(std::move(fields.error()));
    auto id = fields->required<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    auto display_name = fields->optional<std::string>("display_name");
    if (!display_name) return fail(std::move(display_name.error()));
    // Read for its type only.
    if (auto created = fields->optional<std::string>("created_at"); !created) return fail(std::move(created.error()));
    // Lower case serves the comparison only; the id is kept in the provider's spelling, which
    // later requests have to name.
    if (common::to_lower(*id).starts_with("claude-")) out.push_back({std::move(*id), std::move(*display_name)});
  }
  return out;
}

llm::KeyedModelList<AnthropicModel> anthropic_model_list(const std::string& base_url) {
  llm::KeyedModelList<AnthropicModel> list;
  list.logger = &logger();
  list.provider = "Anthropic";
  list.credential_error = "Could not access the stored Anthropic credential";
  // The path brings its own leading slash, so `base_url` is expected without a trailing one.
  list.request.url = base_url + "/v1/models";
  list.request.key_header = "x-api-key";
  list.request.other_headers.add("anthropic-version", std::string(kAnthropicVersion));
  list.fallback = anthropic_fallback_models;
  list.read_chat_models = read_anthropic_chat_models;
  return list;
}

Result<std::vector<AnthropicModel>> get_anthropic_models(const std::optional<std::string>& api_key,
                                                         const llm::StoredKeyLookup& stored,
                                                         const std::string& base_url,
                                                         llm::ModelListCache<AnthropicModel>& cache) {
  // Only `cache` lives on between calls; the description is a temporary.
  return llm::list_provider_models(anthropic_model_list(base_url), api_key, stored, cache);
}

}  // namespace pelko::anthropic
