/*
 * Fetches the provider's chat models by describing the job as data and handing it on.
 * get_openai_models fills a KeyedModelList for the base URL and passes it, with the key, the
 * stored-key lookup and the cache, to llm::list_provider_models. The description carries the reply
 * reader and the fallback as functions. The reader passes each id through is_openai_chat_model,
 * while the fallback ids are given out as written.
 */
#include "llm/openai/models.hpp"

#include <array>

#include "platform/base/strict_json.hpp"
#include "common/text.hpp"

namespace pelko::openai {

namespace {

const log::Logger& logger() {
  // Built on the first call, even when threads race for it, and kept until the program exits, so
  // the pointer that openai_model_list stores stays valid.
  static const log::Logger instance("app_lib::openai::openai");
  return instance;
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<OpenAIModel>& models) {
  // Made an array explicitly: a default value would be written as null when there are no models,
  // not as [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) out.push_back({{"id", m.id}});
  return out;
}

// The hyphen belongs to the prefix, so "o3-mini" matches and "o3" alone does not. An excluded word
// counts anywhere in the id: "gpt-4o-realtime-preview" passes the prefix test and is then refused
// for "realtime".
bool is_openai_chat_model(std::string_view id) {
  const std::string lower = common::to_lower(id);
  constexpr std::array<std::string_view, 5> prefixes = {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"};
  constexpr std::array<std::string_view, 9> excluded = {"embedding", "tts",      "whisper",  "dall-e", "babbage",
                                                        "davinci",   "instruct", "realtime", "audio"};
  bool chat = false;
  for (auto prefix : prefixes) chat = chat || lower.starts_with(prefix);
  if (!chat) return false;
  for (auto word : excluded) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<OpenAIModel> openai_fallback_models() {
  // Keep the size equal to the number of ids. Too many ids do not compile, but too few would leave
  // empty entries that become models with an empty id.
  constexpr std::array<std::string_view, 23> ids = {
      "gpt-5",
      "gpt-5-mini",
      "gpt-4o",
      "gpt-4.1",
      "gpt-4-turbo",
      "gpt-3.5-turbo",
      "gpt-4o-2024-11-20",
      "gpt-4o-2024-08-06",
      "gpt-4o-mini-2024-07-18",
      "gpt-4.1-2025-04-14",
      "gpt-4.1-nano-2025-04-14",
      "gpt-4.1-mini-2025-04-14",
      "o4-mini-2025-04-16",
      "o3-2025-04-16",
      "o3-mini-2025-01-31",
      "o1-2024-12-17",
      "o1-mini-2024-09-12",
      "gpt-4-turbo-2024-04-09",
      "gpt-4-0125-Preview",
      "gpt-4-vision-preview",
      "gpt-4-1106-Preview",
      "gpt-3.5-turbo-0125",
      "gpt-3.5-turbo-1106",
  };
  std::vector<OpenAIModel> out;
  out.reserve(ids.size());
  for (auto id : ids) out.push_back({std::string(id)});
  return out;
}

Result<std::vector<OpenAIModel>> read_openai_chat_models(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(std::move(root.error()));
  auto reply = strict_json::Fields::of(*root, "struct OpenAIApiResponse", 1);
  if (!reply) return fail(std::move(reply.error()));
  auto data = reply->required<std::vector<strict_json::Value>>("data");
  if (!data) return fail(std::move(data.error()));

  std::vector<OpenAIModel> out;
  // One malformed element fails the whole reply, even if its id would have been filtered out,
  // because the fields are checked before the filter runs. A reply without chat models is a
  // success with an empty list.
  for (const auto& item : *data) {
    auto fields = strict_json::Fields::of(item, "struct OpenAIApiModel", 3);
    if (!fields) return fail(std::move(fields.error()));
    auto id = fields->required<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    // Read for their types only.
    if (auto object = fields->required<std::string>("object"); !object) return fail(std::move(object.error()));
    if (auto owner = fields->required<std::string>("owned_by"); !owner) return fail(std::move(owner.error()));
    if (is_openai_chat_model(*id)) out.push_back({std::move(*id)});
  }
  return out;
}

llm::KeyedModelList<OpenAIModel> openai_model_list(const std::string& base_url) {
  llm::KeyedModelList<OpenAIModel> list;
  list.logger = &logger();
  list.provider = "OpenAI";
  list.credential_error = "Could not access the stored OpenAI credential";
  // The path brings its own slash, so a base URL ending in one would give "//v1/models".
  list.request.url = base_url + "/v1/models";
  list.request.key_header = "Authorization";
  list.request.key_prefix = "Bearer ";
  list.fallback = openai_fallback_models;
  list.read_chat_models = read_openai_chat_models;
  return list;
}

Result<std::vector<OpenAIModel>> get_openai_models(const std::optional<std::string>& api_key,
                                                   const llm::StoredKeyLookup& stored, const std::string& base_url,
                                                   llm::ModelListCache<OpenAIModel>& cache) {
  return llm::list_provider_models(openai_model_list(base_url), api_key, stored, cache);
}

}  // namespace pelko::openai
