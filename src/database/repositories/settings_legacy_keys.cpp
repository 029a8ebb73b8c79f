// Plaintext API keys left in the settings rows by older versions: the move of
// one key column to the credential store, the clean-up of the custom endpoint's
// configuration document, and the start-up sweep over both settings rows.
//
// A key leaves the database only once the credential store holds it: the
// write must succeed and the entry must read back as the same key. Until then
// it stays where it is (in the encrypted database) and the next read or start
// tries again, so a store that is locked or unreachable never loses a key.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "database/repositories/blank.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {

namespace {

const log::Logger kLog("app_lib::database::repositories::setting");

using secrets::CredentialDomain;

std::string_view domain_field(CredentialDomain domain) {
  return domain == CredentialDomain::Summary ? "Summary" : "Transcript";
}

// Writes the key to the provider's entry and reads it back; true only when
// the store now holds exactly this key. Failures of the store are dropped.
bool store_confirmed(secrets::CredentialBackend& store, const AuthContext& ctx, CredentialDomain domain,
                     std::string_view provider, std::string_view key) {
  if (!secrets::store_api_key(store, ctx.tenant_id, domain, provider, key)) return false;
  auto back = secrets::load_api_key(store, ctx.tenant_id, domain, provider);
  return back && *back && (*back)->view() == key;
}

// The value of one key column of row '1', NULL and a missing row as none.
Result<std::optional<std::string>> read_key_column(sql::Pool& pool, const AuthContext& ctx, std::string_view table,
                                                   std::string_view column) {
  auto value = pool.query_optional(
      fmt::format("SELECT {} FROM {} WHERE id = '1' AND workspace_id = ? LIMIT 1", quoted_identifier(column), table),
      [](const sql::Row& row) { return row.get<std::optional<std::string>>(0); }, ctx.tenant_id);
  if (!value) return std::unexpected(value.error().to_error());
  if (!*value) return std::optional<std::string>();
  return std::move(**value);
}

bool is_plaintext_key(const std::optional<std::string>& value) {
  return value && !value->empty() && *value != kKeychainMarker;
}

}  // namespace

Result<bool> SettingsRepository::migrate_legacy_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store,
                                                        std::string_view table, std::string_view column,
                                                        std::string_view provider, CredentialDomain domain) {
  // The column is read, the store written and the marker set under one lock,
  // so that a save of a new key cannot come between the read and the write.
  std::lock_guard lock(provider_key_mutex());
  auto value = read_key_column(pool, ctx, table, column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!is_plaintext_key(*value)) return false;
  credentials::Secret plaintext(**value);
  sql::wipe(**value);

  if (!store_confirmed(store, ctx, domain, provider, plaintext.view())) {
    // The key stays in the row rather than being lost with an unusable store.
    kLog.log(log::Level::Warn,
             "kept a legacy plaintext API key in SQLite; OS credential store unavailable, the move is retried at the "
             "next start",
             {{"provider", provider}, {"domain", domain_field(domain)}, {"workspace_id", ctx.tenant_id}});
    return false;
  }
  plaintext.clear();

  const std::string now = format_datetime_utc(now_utc());
  auto updated = settings_row_written(
      pool.execute(fmt::format("UPDATE {} SET {} = ?, updated_at = ? WHERE id = '1' AND workspace_id = ?", table,
                               quoted_identifier(column)),
                   kKeychainMarker, now, ctx.tenant_id));
  if (!updated) return std::unexpected(std::move(updated.error()));

  kLog.log(log::Level::Info, "migrated a legacy plaintext API key from SQLite into the OS credential store",
           {{"provider", provider}, {"domain", domain_field(domain)}, {"workspace_id", ctx.tenant_id}});
  return true;
}

Result<bool> SettingsRepository::sanitize_custom_openai_config(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store) {
  std::lock_guard lock(provider_key_mutex());
  auto stored = read_key_column(pool, ctx, "settings", "customOpenAIConfig");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;

  const std::string now = format_datetime_utc(now_utc());
  auto doc = read_custom_openai_config(**stored);
  sql::wipe(**stored);
  if (!doc) {
    auto cleared = settings_row_written(pool.execute(
        "UPDATE settings SET customOpenAIConfig = NULL, updated_at = ? WHERE id = '1' AND workspace_id = ?", now,
        ctx.tenant_id));
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    kLog.log(log::Level::Warn,
             "removed invalid legacy custom OpenAI JSON from SQLite because it could contain a plaintext secret",
             {{"workspace_id", ctx.tenant_id}});
    return true;
  }
  if (!doc->apiKey) return false;

  credentials::Secret key(*doc->apiKey);
  sql::wipe(*doc->apiKey);
  const bool worth_storing = !is_blank(key.view()) && key.view() != kKeychainMarker;
  if (worth_storing && !store_confirmed(store, ctx, CredentialDomain::Summary, kCustomOpenAiProvider, key.view())) {
    kLog.log(log::Level::Warn,
             "kept legacy custom OpenAI key in SQLite; OS credential store unavailable, the move is retried at the "
             "next start",
             {{"workspace_id", ctx.tenant_id}});
    return false;
  }
  key.clear();

  doc->apiKey.reset();
  auto text = write_custom_openai_config(*doc);
  if (!text) {
    return std::unexpected(to_settings_message_error(
        Error(fmt::format("Failed to sanitize custom OpenAI config: {}", text.error().long_form()))));
  }
  auto rewritten = settings_row_written(
      pool.execute("UPDATE settings SET customOpenAIConfig = ?, updated_at = ? WHERE id = '1' AND workspace_id = ?",
                   *text, now, ctx.tenant_id));
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  if (worth_storing) {
    kLog.log(log::Level::Info, "migrated legacy custom OpenAI key to the OS credential store",
             {{"workspace_id", ctx.tenant_id}});
  } else {
    kLog.log(log::Level::Warn,
             "removed legacy custom OpenAI key from SQLite; OS credential store was unavailable or the value was "
             "empty",
             {{"workspace_id", ctx.tenant_id}});
  }
  return true;
}

Result<std::uint64_t> SettingsRepository::purge_legacy_plaintext_api_keys(sql::Pool& pool,
                                                                          const AuthContext& ctx, secrets::CredentialBackend& store) {
  std::uint64_t count = 0;
  auto sweep = [&](std::string_view table, std::span<const ProviderKeyColumn> columns,
                   CredentialDomain domain) -> Status {
    for (const ProviderKeyColumn& c : columns) {
      auto value = read_key_column(pool, ctx, table, c.column);
      if (!value) return std::unexpected(std::move(value.error()));
      const bool plaintext = is_plaintext_key(*value);
      if (*value) sql::wipe(**value);
      if (!plaintext) continue;
      auto moved = migrate_legacy_api_key(pool, ctx, store, table, c.column, c.provider, domain);
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (*moved) ++count;
    }
    return {};
  };

  for (auto columns : {std::span<const ProviderKeyColumn>(kSummaryKeyColumns),
                       std::span<const ProviderKeyColumn>(kLegacyOnlySummaryKeyColumns)}) {
    if (auto done = sweep("settings", columns, CredentialDomain::Summary); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  auto sanitized = sanitize_custom_openai_config(pool, ctx, store);
  if (!sanitized) return std::unexpected(std::move(sanitized.error()));
  if (*sanitized) ++count;
  if (auto done = sweep("transcript_settings", kTranscriptKeyColumns, CredentialDomain::Transcript); !done) {
    return std::unexpected(std::move(done.error()));
  }

  if (count > 0) {
    kLog.log(log::Level::Info, "startup: removed legacy plaintext API keys from SQLite", {{"count", count}});
  }
  return count;
}

}  // namespace pelko::database::repositories
