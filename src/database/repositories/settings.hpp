#pragma once
// The settings repository: per workspace, the summary provider and model, the
// Whisper model, the Ollama endpoint, the transcription provider and model, and
// the markers of the provider API keys. The keys themselves live in the OS
// credential store; a key column holds NULL, the empty text or the marker
// "keychain:v1", and (databases of older versions only) a plaintext key, which
// is moved to the credential store the first time it is met.
//
// Every operation takes the pool and the caller's request context (and those
// that touch a key, the credential store to keep it in: the database
// manager's, so that the store it was opened with governs every key); the context's
// tenant id is the workspace bound to every `workspace_id` placeholder and the
// tenant part of every credential account name. Failures carry the SQL
// toolkit's texts: database failures keep their own, every other failure is
// an invalid-data error ("encountered unexpected or invalid data: ...").

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "platform/sql/sql.hpp"
#include "database/repositories/settings_documents.hpp"
#include "secrets/secrets.hpp"

namespace pelko::database::repositories {

inline constexpr std::string_view kKeychainMarker = "keychain:v1";

// A row of `settings`; columns not named here are ignored.
struct Setting {
  std::string id;
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
  std::optional<std::string> anthropicApiKey;
  std::optional<std::string> ollamaApiKey;
  std::optional<std::string> openRouterApiKey;
  std::optional<std::string> ollamaEndpoint;
  std::optional<std::string> customOpenAIConfig;
};

// A row of `transcript_settings`.
struct TranscriptSetting {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> whisperApiKey;
  std::optional<std::string> deepgramApiKey;
  std::optional<std::string> elevenLabsApiKey;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
};

// Which column of a settings row holds the key marker of a provider.
struct ProviderKeyColumn {
  std::string_view provider;
  std::string_view column;
};

// The one table of provider key columns: `settings` for the summary
// providers, `transcript_settings` for the transcription providers.
inline constexpr ProviderKeyColumn kSummaryKeyColumns[] = {
    {"openai", "openaiApiKey"}, {"claude", "anthropicApiKey"},      {"ollama", "ollamaApiKey"},
    {"groq", "groqApiKey"},     {"openrouter", "openRouterApiKey"},
};
inline constexpr ProviderKeyColumn kTranscriptKeyColumns[] = {
    {"localWhisper", "whisperApiKey"},  {"deepgram", "deepgramApiKey"},
    {"elevenLabs", "elevenLabsApiKey"}, {"groq", "groqApiKey"},
    {"openai", "openaiApiKey"},
};
// Summary key columns only older versions wrote: no provider of today reads
// them, but the start-up sweep still moves a key left in one.
inline constexpr ProviderKeyColumn kLegacyOnlySummaryKeyColumns[] = {
    {"gemini", "geminiApiKey"},
};

// Providers of the maps that keep no key column: the built-in model and the
// Parakeet speech model have no key; the custom endpoint keeps its key with its
// own configuration document.
inline constexpr std::string_view kBuiltinAiProvider = "builtin-ai";
inline constexpr std::string_view kCustomOpenAiProvider = "custom-openai";
inline constexpr std::string_view kParakeetProvider = "parakeet";

// The transcription map's own spelling of a provider token the interface
// sent: white space around it dropped and ASCII letter case ignored
// ("localwhisper" reads "localWhisper"); none for a token the map does not
// hold (its key-column providers and "parakeet"). Saving normalises a token
// once, here, so that what is stored is always a token every later read and
// key lookup finds. (Summary providers are named by llm::LLMProvider.)
std::optional<std::string_view> canonical_transcript_provider(std::string_view provider);

// The key column of a summary provider ("openai", "claude", "ollama", "groq",
// "openrouter"); none for "builtin-ai"; "Invalid provider: {}" otherwise.
Result<std::optional<std::string_view>> summary_api_key_column(std::string_view provider);
// The same for a transcription provider ("localWhisper", "deepgram",
// "elevenLabs", "groq", "openai"; none for "parakeet").
Result<std::optional<std::string_view>> transcript_api_key_column(std::string_view provider);

// Held across every change of a provider key (its credential entry and the
// marker in its column): a user's save and the move of a legacy plaintext key
// for the same provider never interleave, so the old key, read from the row
// before the save, can never overwrite the user's new one in the store.
std::mutex& provider_key_mutex();

// A failure that is not a database failure, as an invalid-data error in the
// toolkit's words: "encountered unexpected or invalid data: {its long form}".
Error to_settings_message_error(const Error& failure);

// The result of a settings write: a write that changed no row (the row
// belongs to another workspace, or is gone) is a failure, never a success.
Status settings_row_written(sql::Result<std::uint64_t> changed);

// A column name as a double-quoted SQL identifier.
std::string quoted_identifier(std::string_view name);

class SettingsRepository {
 public:
  static Result<std::optional<Setting>> get_settings(sql::Pool& pool, const AuthContext& ctx);
  static Result<std::optional<TranscriptSetting>> get_transcript_settings(sql::Pool& pool,
                                                                              const AuthContext& ctx);

  // Inserts row '1' of the workspace or, when it exists and belongs to the
  // workspace, replaces its provider, model, Whisper model and endpoint (an
  // absent endpoint is stored as NULL). Key columns and created_at are kept.
  static Status save_model_config(sql::Pool& pool, const AuthContext& ctx, std::string_view provider,
                                  std::string_view model, std::string_view whisper_model,
                                  const std::optional<std::string>& ollama_endpoint);
  static Status save_transcript_config(sql::Pool& pool, const AuthContext& ctx, std::string_view provider,
                                       std::string_view model);

  // The summary provider's key from the credential store, after moving a
  // plaintext key left in its column; none for "builtin-ai" or when nothing is
  // stored. "custom-openai" answers the custom endpoint's key.
  static Result<std::optional<std::string>> get_api_key(sql::Pool& pool, const AuthContext& ctx,
                                                        secrets::CredentialBackend& store,
                                                        std::string_view provider);

  // Writes the key to the credential store and the marker into the provider's
  // column (creating row '1' with provider "openai", model
  // "gpt-4o-2024-11-20" and Whisper model "large-v3" when there is none).
  // "builtin-ai" does nothing; "custom-openai" is refused.
  static Status save_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store, std::string_view provider,
                             std::string_view key);
  // The same on `transcript_settings` (a created row has provider "parakeet"
  // and model "parakeet-tdt-0.6b-v3-int8"); "parakeet" does nothing.
  static Status save_transcript_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store, std::string_view provider,
                                        std::string_view key);
  // The transcription provider's key from the credential store, after moving a
  // plaintext key left in its column; none for "parakeet" or when nothing is
  // stored.
  static Result<std::optional<std::string>> get_transcript_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store,
                                                                   std::string_view provider);

  // Moves a plaintext key found in `column` of row '1' to the credential store
  // and leaves the marker in its place. The key leaves the database only after
  // the store confirmed it (the write succeeded and reading the entry back
  // gives the same key); otherwise the column keeps it, a warning is logged,
  // and the next read or start tries again. NULL, empty and the marker are
  // left alone. True when a key was moved. A credential-store failure is not
  // an error. `table` and `column` must be names from this repository's fixed
  // lists.
  static Result<bool> migrate_legacy_api_key(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store, std::string_view table,
                                             std::string_view column, std::string_view provider,
                                             secrets::CredentialDomain domain);

  // Cleans the custom endpoint's configuration document of row '1': an
  // unreadable document is set to NULL; a document with an `apiKey` has the
  // key moved to the credential store (provider "custom-openai", summary
  // domain) and is stored again with `apiKey` null. A key the store does not
  // confirm stays in the document, to be moved at the next start. True when
  // the stored document was changed.
  static Result<bool> sanitize_custom_openai_config(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store);

  // The custom endpoint's configuration, after the clean-up above, with the
  // key the credential store holds for it; none when nothing is configured.
  static Result<std::optional<CustomOpenAIConfig>> get_custom_openai_config(sql::Pool& pool,
                                                                                const AuthContext& ctx,
                                                                                secrets::CredentialBackend& store);
  // Stores a validated configuration (its endpoint normalised): a key that is
  // not blank goes to the credential store, the document without it to the
  // row (creating row '1' with provider "custom-openai" when there is none).
  // Without a key of its own the configuration keeps the stored key only when
  // it names the stored endpoint; for any other endpoint (or none stored) the
  // stored key is deleted first, so a key is never carried to another server.
  // A failed deletion fails the save and writes nothing.
  static Status save_custom_openai_config(sql::Pool& pool, const AuthContext& ctx,
                                          secrets::CredentialBackend& store, const CustomOpenAIConfig& config);

  // The redaction policy; the default (redaction off) when nothing usable is
  // stored. Fails only when the database fails.
  static Result<RedactionConfig> get_redaction_config(sql::Pool& pool, const AuthContext& ctx);
  static Status save_redaction_config(sql::Pool& pool, const AuthContext& ctx, const RedactionConfig& config);

  // The learning policy: the default when nothing is stored, the disabled
  // configuration when the stored document is unreadable. Fails only when the
  // database fails.
  static Result<LearningConfig> get_learning_config(sql::Pool& pool, const AuthContext& ctx);
  // The policy's `enabled`; false when the database fails.
  static bool is_learning_enabled(sql::Pool& pool, const AuthContext& ctx);
  static Status save_learning_config(sql::Pool& pool, const AuthContext& ctx, const LearningConfig& config);

  // The start-up sweep of plaintext keys left by older versions, over every
  // key column of both settings rows and the custom endpoint's document: the
  // number of keys that left the database (keys the credential store did not
  // confirm stay and are not counted). The first database error ends it.
  static Result<std::uint64_t> purge_legacy_plaintext_api_keys(sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store);
};

}  // namespace pelko::database::repositories
