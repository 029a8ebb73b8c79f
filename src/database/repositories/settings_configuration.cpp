// The configuration documents of the settings row: the custom endpoint (its
// key in the credential store), the redaction policy and the learning policy.
// Each read falls back to a fixed value when nothing usable is stored; the
// custom endpoint's read first cleans any key out of the stored document.

#include <fmt/format.h>

#include <mutex>

#include "database/repositories/blank.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "platform/sql/key.hpp"

namespace pelko::database::repositories {

namespace {

const log::Logger kLog("app_lib::database::repositories::setting");

using secrets::CredentialDomain;

// One document column of row '1' of the workspace; NULL and no row as none.
Result<std::optional<std::string>> read_document_column(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view statement) {
  auto value = pool.query_optional(
      statement, [](const sql::Row& row) { return row.get<std::optional<std::string>>(0); }, ctx.tenant_id);
  if (!value) return std::unexpected(value.error().to_error());
  if (!*value) return std::optional<std::string>();
  return std::move(**value);
}

Error message_error(std::string message) {
  return to_settings_message_error(Error(std::move(message), ErrorKind::InvalidData));
}

// Upserts a policy document (`type` names it in messages) into its column of
// row '1'; a new row takes provider 'ollama', model 'llama3.2:latest' and
// Whisper model 'large-v3'.
Status upsert_policy_document(sql::Pool& pool, const AuthContext& ctx, std::string_view column,
                              std::string_view type, const Result<std::string>& document) {
  if (!document) {
    return std::unexpected(
        message_error(fmt::format("Failed to serialize {} to JSON: {}", type, document.error().message())));
  }
  const std::string now = format_datetime_utc(now_utc());
  return settings_row_written(pool.execute(
      fmt::format("INSERT INTO settings (id, workspace_id, provider, model, whisperModel, {0}, created_at, updated_at) "
                  "VALUES ('1', ?, 'ollama', 'llama3.2:latest', 'large-v3', ?, ?, ?) "
                  "ON CONFLICT(id) DO UPDATE SET "
                  "{0} = excluded.{0}, "
                  "updated_at = excluded.updated_at "
                  "WHERE workspace_id = excluded.workspace_id",
                  column),
      ctx.tenant_id, *document, now, now));
}

// A policy document as stored: `when_absent` when no usable text is stored
// (no row, NULL, blank), `when_unreadable` with `warning` logged when the text
// cannot be read. The stored text is never rewritten here.
template <class T>
Result<T> read_policy_document(sql::Pool& pool, const AuthContext& ctx, std::string_view statement,
                               Result<T> (*read)(std::string_view), const T& when_absent,
                               const T& when_unreadable, std::string_view warning) {
  auto stored = read_document_column(pool, ctx, statement);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || is_blank(**stored)) return when_absent;
  auto config = read(**stored);
  if (!config) {
    kLog.log(log::Level::Warn, warning, {{"workspace_id", ctx.tenant_id}, {"error", config.error().message()}});
    return when_unreadable;
  }
  return std::move(*config);
}

Result<LearningConfig> read_learning_policy(sql::Pool& pool, const AuthContext& ctx) {
  return read_policy_document<LearningConfig>(
      pool, ctx, "SELECT learningConfig FROM settings WHERE id = '1' AND workspace_id = ? LIMIT 1",
      read_learning_config, default_learning_config(), disabled_learning_config(),
      "learningConfig failed to parse; falling back to the DISABLED config (not the default \u2014 a lost "
      "preference must not become an implicit yes)");
}

// The endpoint of the stored custom endpoint document; none when nothing is
// stored or the document cannot be read.
Result<std::optional<std::string>> stored_custom_endpoint(sql::Pool& pool, const AuthContext& ctx) {
  auto stored = read_document_column(pool, ctx,
                                     "SELECT customOpenAIConfig FROM settings WHERE id = '1' AND workspace_id = ? LIMIT 1");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>();
  auto config = read_custom_openai_config(**stored);
  sql::wipe(**stored);
  if (!config) return std::optional<std::string>();
  if (config->apiKey) sql::wipe(*config->apiKey);
  return std::optional<std::string>(std::move(config->endpoint));
}

}  // namespace

Result<std::optional<CustomOpenAIConfig>> SettingsRepository::get_custom_openai_config(
    sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store) {
  if (auto cleaned = sanitize_custom_openai_config(pool, ctx, store); !cleaned) {
    return std::unexpected(std::move(cleaned.error()));
  }
  auto stored = read_document_column(pool, ctx,
                                     "SELECT customOpenAIConfig\n"
                                     "FROM settings\n"
                                     "WHERE id = '1' AND workspace_id = ?\n"
                                     "LIMIT 1");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<CustomOpenAIConfig>();
  auto config = read_custom_openai_config(**stored);
  sql::wipe(**stored);
  if (!config) return std::unexpected(message_error(fmt::format("Invalid JSON in customOpenAIConfig: {}", config.error().message())));
  if (config->apiKey) sql::wipe(*config->apiKey);

  auto key = secrets::load_api_key(store, ctx.tenant_id, CredentialDomain::Summary, kCustomOpenAiProvider);
  if (!key) return std::unexpected(to_settings_message_error(key.error()));
  config->apiKey = *key ? std::optional<std::string>(std::string((*key)->view())) : std::nullopt;
  return std::optional<CustomOpenAIConfig>(std::move(*config));
}

Status SettingsRepository::save_custom_openai_config(sql::Pool& pool, const AuthContext& ctx,
                                                     secrets::CredentialBackend& store,
                                                     const CustomOpenAIConfig& config) {
  // The key and the document change together, never between the clean-up's
  // read and rewrite of the same document.
  std::lock_guard lock(provider_key_mutex());
  if (config.apiKey && !is_blank(*config.apiKey)) {
    if (auto stored = secrets::store_api_key(store, ctx.tenant_id, CredentialDomain::Summary, kCustomOpenAiProvider,
                                             *config.apiKey);
        !stored) {
      return std::unexpected(to_settings_message_error(stored.error()));
    }
  } else {
    // A stored key was given for the stored endpoint only: a configuration
    // that names another server without a key of its own must not send that
    // key to it, so the key goes before the new endpoint is written.
    auto kept = stored_custom_endpoint(pool, ctx);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept != config.endpoint) {
      if (auto removed = secrets::delete_api_key(store, ctx.tenant_id, CredentialDomain::Summary, kCustomOpenAiProvider);
          !removed) {
        return std::unexpected(to_settings_message_error(removed.error()));
      }
    }
  }
  CustomOpenAIConfig without_key = config;
  if (without_key.apiKey) sql::wipe(*without_key.apiKey);
  without_key.apiKey.reset();
  auto document = write_custom_openai_config(without_key);
  if (!document) {
    return std::unexpected(message_error(fmt::format("Failed to serialize config to JSON: {}", document.error().message())));
  }
  const std::string now = format_datetime_utc(now_utc());
  return settings_row_written(pool.execute(
      "INSERT INTO settings (id, workspace_id, provider, model, whisperModel, customOpenAIConfig, created_at, "
      "updated_at) "
      "VALUES ('1', ?, 'custom-openai', ?, 'large-v3', ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "customOpenAIConfig = excluded.customOpenAIConfig, "
      "updated_at = excluded.updated_at "
      "WHERE workspace_id = excluded.workspace_id",
      ctx.tenant_id, config.model, *document, now, now));
}

Result<RedactionConfig> SettingsRepository::get_redaction_config(sql::Pool& pool, const AuthContext& ctx) {
  return read_policy_document<RedactionConfig>(
      pool, ctx, "SELECT redactionConfig FROM settings WHERE id = '1' AND workspace_id = ? LIMIT 1",
      read_redaction_config, default_redaction_config(), default_redaction_config(),
      "redactionConfig failed to parse; falling back to disabled default");
}

Status SettingsRepository::save_redaction_config(sql::Pool& pool, const AuthContext& ctx,
                                                 const RedactionConfig& config) {
  return upsert_policy_document(pool, ctx, "redactionConfig", "RedactionConfig", write_redaction_config(config));
}

Result<LearningConfig> SettingsRepository::get_learning_config(sql::Pool& pool, const AuthContext& ctx) {
  return read_learning_policy(pool, ctx);
}

bool SettingsRepository::is_learning_enabled(sql::Pool& pool, const AuthContext& ctx) {
  auto config = read_learning_policy(pool, ctx);
  return config && config->enabled;
}

Status SettingsRepository::save_learning_config(sql::Pool& pool, const AuthContext& ctx,
                                                const LearningConfig& config) {
  return upsert_policy_document(pool, ctx, "learningConfig", "LearningConfig", write_learning_config(config));
}

}  // namespace pelko::database::repositories
