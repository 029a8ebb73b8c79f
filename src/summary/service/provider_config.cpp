/*
 * Turns a provider token and a model name into the configuration for one request. The token is
 * parsed first, and the provider it names decides which part of the settings or credential store
 * is read. A missing key or custom configuration ends with an error text, whereas unreadable
 * Ollama settings only leave the endpoint unset.
 */
#include "summary/service/provider_config.hpp"

#include <fmt/format.h>

#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "llm/endpoint.hpp"

namespace pelko::summary {
namespace {

using database::repositories::SettingsRepository;

const log::Logger kLog("app_lib::summary::service");

}  // namespace

Result<llm::ProviderConfig> resolve_provider_config(const database::AppState& state, const AuthContext& ctx,
                                                    std::string_view provider_name, std::string_view model_name) {
  auto provider = llm::LLMProvider::from_str(provider_name);
  if (!provider) return fail(provider.error());

  database::DatabaseManager& db = *state.db_manager;
  sql::Pool& pool = *db.pool();

  llm::ProviderConfig config;
  config.provider = *provider;
  config.model = std::string(model_name);

  switch (*provider) {
    case llm::LLMProvider::OpenAI:
    case llm::LLMProvider::Claude:
    case llm::LLMProvider::Groq:
    case llm::LLMProvider::OpenRouter: {
      auto key = SettingsRepository::get_api_key(pool, ctx, db.credentials(), provider_name);
      if (!key) {
        return fail(fmt::format("Failed to retrieve API key for {}: {}", provider_name, key.error().message()));
      }
      // An absent key and an empty one get the same refusal, so a request to these providers is
      // never configured without a key.
      if (!*key || (*key)->empty()) return fail(fmt::format("API key not found for {}", provider_name));
      config.api_key = std::move(**key);
      break;
    }
    case llm::LLMProvider::Ollama: {
      auto settings = SettingsRepository::get_settings(pool, ctx);
      if (!settings) {
        // This failure is not returned: the endpoint stays unset and the configuration is still
        // given back.
        kLog.info("Failed to retrieve Ollama endpoint: {}, using default", settings.error().message());
      } else if (*settings) {
        config.ollama_endpoint = (*settings)->ollamaEndpoint;
      }
      break;
    }
    case llm::LLMProvider::CustomOpenAI: {
      auto custom = SettingsRepository::get_custom_openai_config(pool, ctx, db.credentials());
      if (!custom) {
        return fail(fmt::format("Failed to retrieve custom OpenAI config: {}", custom.error().message()));
      }
      if (!*custom) return fail(std::string("Custom OpenAI provider selected but no configuration found"));
      auto& c = **custom;
      // Logged before the next line moves the endpoint out of `c`, and in the shortened form meant
      // for logs.
      kLog.info("✓ Using custom OpenAI endpoint: {}", llm::endpoint_for_log(c.endpoint));
      config.custom_endpoint = std::move(c.endpoint);
      config.api_key = c.apiKey.value_or("");
      // Saving refuses a limit below 1; an older document's negative one is no limit.
      if (c.maxTokens && *c.maxTokens > 0) config.max_tokens = static_cast<std::uint32_t>(*c.maxTokens);
      // Both sampling values are handed on as stored, unlike the token limit, where 0 or -5 leaves
      // max_tokens unset and 4096 is copied.
      config.temperature = c.temperature;
      config.top_p = c.topP;
      break;
    }
    // Needs nothing beyond the provider and model set above, so no settings or credentials are
    // read.
    case llm::LLMProvider::BuiltInAI:
      break;
  }
  return config;
}

}  // namespace pelko::summary
