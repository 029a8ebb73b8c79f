/*
 * Reads and writes the summary and transcription settings through SettingsRepository, which is
 * also given the credential store whenever a key is involved. On saving, the caller's provider
 * name is first resolved to one token, and that token is used for both the settings and the key,
 * so the two cannot name different providers. Settings are written before the key and the first
 * failure ends the command, so a failure about the key means that the settings are already stored.
 * Reads look the key up only to report whether there is one.
 */
#include "api/model_config_commands.hpp"
#include "api/logger.hpp"

#include "platform/base/json_optional.hpp"
#include "database/repositories/blank.hpp"
#include "database/repositories/settings.hpp"
#include "llm/provider.hpp"
#include "llm/endpoint.hpp"
#include "records/save_refusal.hpp"

namespace pelko::api {

using database::repositories::canonical_transcript_provider;
using database::repositories::is_blank;
using database::repositories::kCustomOpenAiProvider;
using database::repositories::SettingsRepository;
using nlohmann::ordered_json;

namespace {

// Both save commands end here. ordered_json does not sort, so the order in which the keys are
// written below is the order of the reply.
ordered_json saved(std::string_view message) {
  // Keys in sorted order, as every settings-saving reply writes them.
  return ordered_json{{"message", std::string(message)}, {"status", "success"}};
}

// The stored token of the summary provider the interface named (white space
// around it dropped, letter case ignored, see LLMProvider::from_str), when the
// key map knows it; an unknown name gives the map's own refusal.
Result<std::string_view> summary_provider_token(std::string_view given) {
  // Only this lookup sees the trimmed text. When it finds nothing, the map is asked about the text
  // exactly as given, so that its refusal speaks of what the caller sent. The returned view may
  // then point into the caller's string, which has to outlive it.
  auto provider = llm::LLMProvider::from_str(database::repositories::trim_blank(given));
  const std::string_view token = provider ? provider->token() : given;
  // Accepted before the key map is asked, so this provider does not depend on having an entry
  // there.
  if (token == kCustomOpenAiProvider) return token;
  // The column name is not used: the call serves as a membership test, and its error is the
  // refusal handed to the caller.
  if (auto column = database::repositories::summary_api_key_column(token); !column)
    return fail(std::move(column.error()));
  return token;
}

// The map's spelling of a token the caller asked about; an unknown token is
// passed on as given, for the repository to refuse.
std::string_view lookup_token(std::optional<std::string_view> canonical, std::string_view given) {
  return canonical ? *canonical : given;
}

}  // namespace

Result<nlohmann::ordered_json> api_get_model_config(sql::Pool& pool, const AuthContext& ctx,
                                                    secrets::CredentialBackend& store) {
  const auto& log = api_logger();
  log.info("api_get_model_config called (native)");
  auto setting = SettingsRepository::get_settings(pool, ctx);
  if (!setting) {
    log.error("❌ Failed to get model config from database: {}", setting.error().message());
    return fail(setting.error().message());
  }
  // Nothing configured is a successful reply holding JSON null, not a failure, so callers have to
  // expect null as well as an object.
  if (!*setting) {
    log.warn("⚠️ No model config found in database - database may be empty or settings table not initialized");
    return nullptr;
  }
  log.info("Found model configuration in the local database");
  const auto& row = **setting;
  // The stored token is used as it is, without resolving it again. The lookup comes before the
  // reply is built because hasApiKey depends on it.
  auto key = SettingsRepository::get_api_key(pool, ctx, store, row.provider);
  if (!key) {
    // The provider is one of the map's tokens or a legacy one; it is logged so
    // that a stored token no read understands can be found.
    log.error("Failed to get API key for provider {}: {}", log::untrusted(row.provider), key.error().message());
    return fail(key.error().message());
  }
  log.info("Successfully retrieved model configuration");
  return ordered_json{{"provider", row.provider},
                      {"model", row.model},
                      {"whisperModel", row.whisperModel},
                      {"apiKey", nullptr},
                      {"hasApiKey", key->has_value()},
                      {"ollamaEndpoint", row.ollamaEndpoint}};
}

Result<nlohmann::ordered_json> api_save_model_config(sql::Pool& pool, const AuthContext& ctx,
                                                     secrets::CredentialBackend& store,
                                                     const ModelConfigRequest& request, builtin_ai::SidecarSlot& helper,
                                                     const builtin_ai::Spawner& spawn) {
  const auto& log = api_logger();
  log.info("api_save_model_config called");
  // The provider and the endpoint are both settled before the first write, so a refusal of either
  // leaves the stored settings and key as they were.
  const auto provider = summary_provider_token(request.provider);
  if (!provider) return fail(provider.error().message());

  std::optional<std::string> endpoint = request.ollamaEndpoint;
  // The comparison uses the resolved token, so a provider sent as " Ollama " has its endpoint
  // checked too. For another provider this block is skipped and the endpoint is passed on
  // unchanged.
  if (*provider == "ollama" && endpoint) {
    // Tested before the validator, so that clearing the field in the interface counts as having no
    // endpoint instead of being judged as an address.
    if (is_blank(*endpoint)) {
      endpoint.reset();
    } else {
      auto checked = llm::validate_llm_endpoint(*endpoint);
      if (!checked) return fail(std::move(checked.error()));
      // From here on the validator's normalised form is used, not the text the caller typed.
      endpoint = std::move(*checked);
    }
  }

  // The provider goes in as the resolved token, the same one the key is saved under below. The
  // name stored lives only in this if statement, which is why the next one can use it again.
  if (auto stored = SettingsRepository::save_model_config(pool, ctx, *provider, request.model, request.whisperModel,
                                                          endpoint);
      !stored) {
    log.error("❌ Failed to save model config to database: {}", stored.error().message());
    return fail(records::save_failure_text("the summary model settings", stored.error(), records::Words::Sentence));
  }
  // All three conditions must hold. With apiKey absent or "", the settings are still saved, the
  // reply is still a success and the stored key is not touched. A key sent along with
  // custom-openai is passed over in the same way, without a failure.
  if (request.apiKey && !request.apiKey->empty() && *provider != kCustomOpenAiProvider) {
    log.info("🔑 API key provided, saving...");
    if (auto stored = SettingsRepository::save_api_key(pool, ctx, store, *provider, *request.apiKey); !stored) {
      log.error("❌ Failed to save API key: {}", stored.error().message());
      return fail(records::save_failure_text("the API key", stored.error(), records::Words::Sentence));
    }
  }
  // The next built-in generation must start a helper with the new model.
  helper.detach(spawn);
  log.info("✅ Successfully saved model configuration to database");
  return saved("Model configuration saved successfully");
}

Result<nlohmann::ordered_json> api_has_api_key(sql::Pool& pool, const AuthContext& ctx,
                                               secrets::CredentialBackend& store, std::string_view provider) {
  const auto& log = api_logger();
  log.info("api_has_api_key called");
  const auto token = summary_provider_token(provider);
  // An unresolved name is not refused here, unlike on saving: the error in token is dropped, the
  // text goes to the lookup as given, and the lookup's own result decides the reply.
  auto key = SettingsRepository::get_api_key(pool, ctx, store, token ? *token : provider);
  if (!key) {
    log.error("Failed to inspect API key presence");
    return fail("Failed to inspect API key presence: " + key.error().message());
  }
  // The reply is a bare true or false, not an object; the key itself goes no further than this
  // test.
  return key->has_value();
}

Result<nlohmann::ordered_json> api_has_transcript_api_key(sql::Pool& pool, const AuthContext& ctx,
                                                          secrets::CredentialBackend& store,
                                                          std::string_view provider) {
  const auto& log = api_logger();
  log.info("api_has_transcript_api_key called");
  // A known name is looked up in the map's spelling, the one api_save_transcript_config stores
  // keys under, so a different spelling of the name finds the same key.
  auto key = SettingsRepository::get_transcript_api_key(
      pool, ctx, store, lookup_token(canonical_transcript_provider(provider), provider));
  if (!key) {
    log.error("Failed to inspect transcript API key presence");
    return fail("Failed to inspect transcript API key presence: " + key.error().message());
  }
  return key->has_value();
}

Result<nlohmann::ordered_json> api_get_transcript_config(sql::Pool& pool, const AuthContext& ctx,
                                                         secrets::CredentialBackend& store) {
  const auto& log = api_logger();
  log.info("api_get_transcript_config called (native)");
  auto setting = SettingsRepository::get_transcript_settings(pool, ctx);
  if (!setting) {
    log.error("Failed to get transcript config: {}", setting.error().message());
    return fail(setting.error().message());
  }
  // The defaults are only returned, not stored, so later reads come through here again until
  // something is saved. No key is looked up on this path: hasApiKey is a fixed false.
  if (!*setting) {
    log.info("No transcript config found, returning default.");
    return ordered_json{{"provider", std::string(kDefaultTranscriptProvider)},
                        {"model", std::string(kDefaultTranscriptModel)},
                        {"apiKey", nullptr},
                        {"hasApiKey", false}};
  }
  log.info("Found transcript configuration");
  const auto& row = **setting;
  // As for the summary settings, a failed key lookup fails the whole read, although the row itself
  // was found.
  auto key = SettingsRepository::get_transcript_api_key(pool, ctx, store, row.provider);
  if (!key) {
    log.error("Failed to get transcript API key for provider {}: {}", log::untrusted(row.provider), key.error().message());
    return fail(key.error().message());
  }
  log.info("Successfully retrieved transcript configuration");
  return ordered_json{
      {"provider", row.provider}, {"model", row.model}, {"apiKey", nullptr}, {"hasApiKey", key->has_value()}};
}

Result<nlohmann::ordered_json> api_save_transcript_config(sql::Pool& pool, const AuthContext& ctx,
                                                          secrets::CredentialBackend& store, std::string_view provider,
                                                          std::string_view model,
                                                          const std::optional<std::string>& api_key) {
  const auto& log = api_logger();
  // Resolved before anything is logged, because the log may show a token of the map but not the
  // caller's text.
  const auto canonical = canonical_transcript_provider(provider);
  if (!canonical) {
    // The token is the caller's text: only its length is logged.
    log.info("api_save_transcript_config called (native) for an unknown provider ({} bytes)", provider.size());
    // The column lookup is called only for its error, which is read without a check. That is valid
    // only while it refuses every name canonical_transcript_provider does not know, so the two
    // must be kept in step.
    return fail(database::repositories::transcript_api_key_column(provider).error().message());
  }
  log.info("api_save_transcript_config called (native) for provider '{}'", *canonical);
  // Written before the key, both under the canonical token. If the key then fails to save, the
  // provider and model stored here remain.
  if (auto stored = SettingsRepository::save_transcript_config(pool, ctx, *canonical, model); !stored) {
    log.error("Failed to save transcript config: {}", stored.error().message());
    return fail(records::save_failure_text("the transcription settings", stored.error(), records::Words::Sentence));
  }
  // An absent key and an empty one are treated alike: the stored key stays and the command still
  // succeeds.
  if (api_key && !api_key->empty()) {
    log.info("API key provided, saving for transcript provider...");
    if (auto stored = SettingsRepository::save_transcript_api_key(pool, ctx, store, *canonical, *api_key); !stored) {
      log.error("Failed to save transcript API key: {}", stored.error().message());
      return fail(records::save_failure_text("the API key", stored.error(), records::Words::Sentence));
    }
  }
  log.info("Successfully saved transcript configuration.");
  return saved("Transcript configuration saved successfully");
}

}  // namespace pelko::api
