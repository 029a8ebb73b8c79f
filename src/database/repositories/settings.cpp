/*
 * Stores and reads a workspace's summary and transcription settings, and the API keys of their
 * providers. Rows are written under the fixed id '1' by upserts that update only a row of the
 * caller's own workspace, and settings_row_written turns an upsert that changed nothing into an
 * error. A key goes to the credential store while its column receives only a marker; key_column
 * decides which column that is, or that the provider needs no key. Reading a key first migrates
 * one left in the column and then asks the store. Saving a key holds provider_key_mutex across
 * both writes.
 */
#include "database/repositories/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <span>

#include "database/repositories/blank.hpp"
#include "database/repositories/datetime.hpp"

namespace pelko::database::repositories {

namespace {

using secrets::CredentialDomain;

// Columns are read by name, so the order in which SELECT * returns them does not matter. The first
// failed read ends the mapping with its error, and no partly filled record gets out.
sql::Result<Setting> map_setting(const sql::Row& row) {
  Setting s;
  auto text = [&](std::string_view name, std::string& out) -> sql::Status {
    auto v = row.get<std::string>(name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  // A separate reader because these columns may be NULL, which gives none; the four columns read
  // through `text` must hold a value.
  auto optional = [&](std::string_view name, std::optional<std::string>& out) -> sql::Status {
    auto v = row.get<std::optional<std::string>>(name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  sql::Status ok;
  if (ok = text("id", s.id); !ok) return std::unexpected(ok.error());
  if (ok = text("provider", s.provider); !ok) return std::unexpected(ok.error());
  if (ok = text("model", s.model); !ok) return std::unexpected(ok.error());
  if (ok = text("whisperModel", s.whisperModel); !ok) return std::unexpected(ok.error());
  if (ok = optional("groqApiKey", s.groqApiKey); !ok) return std::unexpected(ok.error());
  if (ok = optional("openaiApiKey", s.openaiApiKey); !ok) return std::unexpected(ok.error());
  if (ok = optional("anthropicApiKey", s.anthropicApiKey); !ok) return std::unexpected(ok.error());
  if (ok = optional("ollamaApiKey", s.ollamaApiKey); !ok) return std::unexpected(ok.error());
  if (ok = optional("openRouterApiKey", s.openRouterApiKey); !ok) return std::unexpected(ok.error());
  if (ok = optional("ollamaEndpoint", s.ollamaEndpoint); !ok) return std::unexpected(ok.error());
  if (ok = optional("customOpenAIConfig", s.customOpenAIConfig); !ok) return std::unexpected(ok.error());
  return s;
}

sql::Result<TranscriptSetting> map_transcript_setting(const sql::Row& row) {
  TranscriptSetting s;
  // The target field's type chooses how the column is decoded, so making a field of
  // TranscriptSetting optional or required changes how NULL is treated here.
  auto read = [&](std::string_view name, auto& out) -> sql::Status {
    auto v = row.get<std::remove_cvref_t<decltype(out)>>(name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  // The braced list runs all the reads, in order, before the loop looks at any result. With
  // several bad columns the error returned is that of the first one listed.
  for (auto ok : {read("id", s.id), read("provider", s.provider), read("model", s.model),
                  read("whisperApiKey", s.whisperApiKey), read("deepgramApiKey", s.deepgramApiKey),
                  read("elevenLabsApiKey", s.elevenLabsApiKey), read("groqApiKey", s.groqApiKey),
                  read("openaiApiKey", s.openaiApiKey)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  return s;
}

Error invalid_provider(std::string_view provider) {
  return to_settings_message_error(Error(fmt::format("Invalid provider: {}", provider), ErrorKind::InvalidData));
}

// One credential-store key write followed by the marker upsert of its column.
Status store_key_and_mark(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store,
                          std::string_view column,
                          CredentialDomain domain, std::string_view provider, std::string_view key,
                          std::string_view insert_head, std::string_view insert_values) {
  // Held until the function returns, so two saves cannot interleave their store write and marker
  // write. The mutex is not recursive: a caller that already holds it must not come here.
  std::lock_guard lock(provider_key_mutex());
  // The store is written first: if that fails, the column keeps what it had and no marker claims a
  // key that was not stored.
  if (auto stored = secrets::store_api_key(store, ctx.tenant_id, domain, provider, key);
      !stored) {
    return std::unexpected(to_settings_message_error(stored.error()));
  }
  // A column name cannot be a bound parameter, so it becomes part of the statement text and has to
  // be quoted. `insert_head` ends after "updated_at, " to let the column follow as the last one.
  const std::string col = quoted_identifier(column);
  const std::string statement = fmt::format(
      "{}{}) {} ON CONFLICT(id) DO UPDATE SET {} = excluded.{}, updated_at = excluded.updated_at "
      "WHERE workspace_id = excluded.workspace_id",
      insert_head, col, insert_values, col, col);
  const std::string now = format_datetime_utc(now_utc());
  // The four values fill the placeholders of `insert_values` in order: workspace, created_at,
  // updated_at, key column. On conflict only the key column and updated_at change, so an existing
  // row keeps its created_at, provider and model.
  return settings_row_written(pool.execute(statement, ctx.tenant_id, now, now, kKeychainMarker));
}

}  // namespace

namespace {

// The provider's column in `table`; none for `keyless`; refused otherwise.
Result<std::optional<std::string_view>> key_column(std::span<const ProviderKeyColumn> table,
                                                       std::string_view keyless, std::string_view provider) {
  // The comparison is exact, case included; a name in another spelling has to go through
  // canonical_provider first or it is refused.
  for (const ProviderKeyColumn& row : table) {
    if (row.provider == provider) return std::optional<std::string_view>(row.column);
  }
  // Success with an empty optional means the provider is known but has no key column. Callers must
  // keep this apart from the error for an unknown name.
  if (provider == keyless) return std::optional<std::string_view>();
  return std::unexpected(invalid_provider(provider));
}

// A provider's key from the credential store, after moving a plaintext key
// left in its column (`column` as the provider maps gave it).
Result<std::optional<std::string>> provider_key(sql::Pool& pool, const AuthContext& ctx,
                                                secrets::CredentialBackend& store, std::string_view table,
                                                Result<std::optional<std::string_view>> column,
                                                std::string_view provider, CredentialDomain domain) {
  // The column lookup arrives as a result, so both public getters can pass theirs on directly and
  // an unknown provider is refused here, before the database or the store is touched.
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column) return std::optional<std::string>();
  // Must come before the load: a key still in the column would otherwise not be in the store yet
  // and would read as none. If the move fails, the whole read fails.
  if (auto moved = SettingsRepository::migrate_legacy_api_key(pool, ctx, store, table, **column, provider, domain);
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  auto loaded = secrets::load_api_key(store, ctx.tenant_id, domain, provider);
  if (!loaded) return std::unexpected(to_settings_message_error(loaded.error()));
  if (!*loaded) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*loaded)->view()));
}

}  // namespace

// One mutex for the whole process, shared by summary and transcription keys. As a function-local
// static it is created on first use, so no order of static initialisation matters.
std::mutex& provider_key_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<std::optional<std::string_view>> summary_api_key_column(std::string_view provider) {
  return key_column(kSummaryKeyColumns, kBuiltinAiProvider, provider);
}

Result<std::optional<std::string_view>> transcript_api_key_column(std::string_view provider) {
  return key_column(kTranscriptKeyColumns, kParakeetProvider, provider);
}

namespace {

// Only A to Z are lowered, so the result does not depend on the locale, and É and é stay
// different.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Returns the spelling of the table or of the keyless list, never the caller's, so the result can
// be passed to the exact comparison in key_column. Blank space around the name is ignored; an
// unknown name gives none instead of an error.
std::optional<std::string_view> canonical_provider(std::span<const ProviderKeyColumn> table,
                                                   std::initializer_list<std::string_view> keyless,
                                                   std::string_view provider) {
  const std::string_view token = trim_blank(provider);
  for (const ProviderKeyColumn& row : table) {
    if (equal_ignoring_ascii_case(row.provider, token)) return row.provider;
  }
  for (std::string_view name : keyless) {
    if (equal_ignoring_ascii_case(name, token)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> canonical_transcript_provider(std::string_view provider) {
  return canonical_provider(kTranscriptKeyColumns, {kParakeetProvider}, provider);
}

// Carries only the long-form text of the failure into a SQL protocol error, so refusals and
// credential-store failures reach the caller in the same form as database errors.
Error to_settings_message_error(const Error& failure) { return sql::Error::protocol(failure.long_form()).to_error(); }

Status settings_row_written(sql::Result<std::uint64_t> changed) {
  if (!changed) return std::unexpected(changed.error().to_error());
  // An upsert changes no row when id '1' exists but its workspace differs, because the WHERE of
  // the DO UPDATE then holds the update back. SQLite reports that as success, so without this
  // check the caller would believe the settings were saved.
  if (*changed == 0) {
    return std::unexpected(to_settings_message_error(
        Error("the settings belong to another workspace or no longer exist; nothing was saved",
              ErrorKind::InvalidData)));
  }
  return {};
}

// Doubles inner quotes, as SQL requires: a"b becomes "a""b".
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// None when the workspace has no row, even if id '1' is held by another workspace.
Result<std::optional<Setting>> SettingsRepository::get_settings(sql::Pool& pool, const AuthContext& ctx) {
  return sql::lift(pool.query_optional("SELECT * FROM settings WHERE workspace_id = ? LIMIT 1", map_setting, ctx.tenant_id));
}

Result<std::optional<TranscriptSetting>> SettingsRepository::get_transcript_settings(sql::Pool& pool,
                                                                                         const AuthContext& ctx) {
  return sql::lift(pool.query_optional("SELECT * FROM transcript_settings WHERE workspace_id = ? LIMIT 1",
                                       map_transcript_setting, ctx.tenant_id));
}

// Replaces the provider, both models and the endpoint together, so a caller changing one of them
// must pass the current values of the others. The key columns are not named in the statement and
// keep their content.
Status SettingsRepository::save_model_config(sql::Pool& pool, const AuthContext& ctx, std::string_view provider,
                                             std::string_view model, std::string_view whisper_model,
                                             const std::optional<std::string>& ollama_endpoint) {
  const std::string now = format_datetime_utc(now_utc());
  auto done = pool.execute(
      "INSERT INTO settings (id, workspace_id, provider, model, whisperModel, ollamaEndpoint, created_at, updated_at) "
      "VALUES ('1', ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "provider = excluded.provider, "
      "model = excluded.model, "
      "whisperModel = excluded.whisperModel, "
      "ollamaEndpoint = excluded.ollamaEndpoint, "
      "updated_at = excluded.updated_at "
      "WHERE workspace_id = excluded.workspace_id",
      ctx.tenant_id, provider, model, whisper_model, ollama_endpoint, now, now);
  return settings_row_written(std::move(done));
}

// Like save_model_config, for the transcription row: an existing row keeps its created_at and its
// key columns.
Status SettingsRepository::save_transcript_config(sql::Pool& pool, const AuthContext& ctx,
                                                  std::string_view provider, std::string_view model) {
  const std::string now = format_datetime_utc(now_utc());
  auto done = pool.execute(
      "INSERT INTO transcript_settings (id, workspace_id, provider, model, created_at, updated_at) "
      "VALUES ('1', ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "provider = excluded.provider, "
      "model = excluded.model, "
      "updated_at = excluded.updated_at "
      "WHERE workspace_id = excluded.workspace_id",
      ctx.tenant_id, provider, model, now, now);
  return settings_row_written(std::move(done));
}

Result<std::optional<std::string>> SettingsRepository::get_api_key(sql::Pool& pool, const AuthContext& ctx,
                                                                   secrets::CredentialBackend& store,
                                                                   std::string_view provider) {
  // This provider's key is part of its configuration, so the key columns are not consulted. No
  // configuration gives none, just as a missing key does.
  if (provider == kCustomOpenAiProvider) {
    auto config = get_custom_openai_config(pool, ctx, store);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!*config) return std::optional<std::string>();
    return std::move((*config)->apiKey);
  }
  return provider_key(pool, ctx, store, "settings", summary_api_key_column(provider), provider,
                      CredentialDomain::Summary);
}

Status SettingsRepository::save_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store, std::string_view provider,
                                        std::string_view key) {
  // Refused before the column lookup, so a key for this provider is never stored apart from the
  // configuration that get_api_key reads it from.
  if (provider == kCustomOpenAiProvider) {
    return std::unexpected(to_settings_message_error(
        Error("custom-openai provider should use save_custom_openai_config() instead of save_api_key()")));
  }
  auto column = summary_api_key_column(provider);
  if (!column) return std::unexpected(std::move(column.error()));
  // Saving a key for the keyless provider succeeds and writes nothing, neither to the store nor to
  // the table.
  if (!*column) return {};
  // The literal provider and models are used only when the workspace's row is first created by
  // saving a key, before any model was chosen; they need not belong to the provider whose key is
  // saved.
  return store_key_and_mark(pool, ctx, store, **column, CredentialDomain::Summary, provider, key,
                            "INSERT INTO settings (id, workspace_id, provider, model, whisperModel, created_at, "
                            "updated_at, ",
                            "VALUES ('1', ?, 'openai', 'gpt-4o-2024-11-20', 'large-v3', ?, ?, ?)");
}

Status SettingsRepository::save_transcript_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store,
                                                   std::string_view provider, std::string_view key) {
  auto column = transcript_api_key_column(provider);
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column) return {};
  // The Transcript domain goes to the store along with the provider name, as Summary does in
  // save_api_key, so each kind of key is saved and loaded under its own domain. The literal
  // provider and model again serve only a new row.
  return store_key_and_mark(pool, ctx, store, **column, CredentialDomain::Transcript, provider, key,
                            "INSERT INTO transcript_settings (id, workspace_id, provider, model, created_at, "
                            "updated_at, ",
                            "VALUES ('1', ?, 'parakeet', 'parakeet-tdt-0.6b-v3-int8', ?, ?, ?)");
}

// The domain must be the one save_transcript_api_key uses, and the table the one its marker goes
// to, or the lookup would miss the saved key.
Result<std::optional<std::string>> SettingsRepository::get_transcript_api_key(sql::Pool& pool,
                                                                              const AuthContext& ctx,
                                                                              secrets::CredentialBackend& store,
                                                                              std::string_view provider) {
  return provider_key(pool, ctx, store, "transcript_settings", transcript_api_key_column(provider), provider,
                      CredentialDomain::Transcript);
}

}  // namespace pelko::database::repositories
