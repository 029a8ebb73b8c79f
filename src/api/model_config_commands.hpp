#pragma once
// The model and transcript configuration commands: which language model
// writes the summaries (with its Whisper model and Ollama endpoint), which
// engine and model transcribe, and whether a key is stored for a provider.
// Keys go from the interface to the credential store and never back: replies
// carry `apiKey` null and say only `hasApiKey`. No key, model name or endpoint
// is logged.
//
// A provider token is normalised once, on saving (white space dropped, ASCII
// case ignored, see canonical_summary_provider), and a token the provider map
// does not hold is refused before anything is written, with the repository's
// own "encountered unexpected or invalid data: Invalid provider: <token>".
// What is stored is therefore always a token every later read understands.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "secrets/secrets.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "builtin_ai/sidecar.hpp"

namespace pelko::api {

// {"provider","model","whisperModel","apiKey":null,"hasApiKey","ollamaEndpoint"},
// or null when nothing is configured. Failures: the repository error's text
// (a key lookup failing for the stored provider fails the whole read).
Result<nlohmann::ordered_json> api_get_model_config(sql::Pool& pool, const AuthContext& ctx,
                                                    secrets::CredentialBackend& store);

struct ModelConfigRequest {
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> apiKey;
  std::optional<std::string> ollamaEndpoint;
};

// Stores the summary configuration, then a key given with it (not for
// "custom-openai", whose key belongs to its own configuration; an empty key
// keeps the stored one), then retires the built-in helper in `helper` through
// `spawn`.
// For "ollama" a blank endpoint is stored as none and any other is checked
// and normalised by validate_llm_endpoint (its refusal text; nothing stored);
// other providers' endpoints are stored as given.
// {"message":"Model configuration saved successfully","status":"success"}.
Result<nlohmann::ordered_json> api_save_model_config(sql::Pool& pool, const AuthContext& ctx,
                                                     secrets::CredentialBackend& store,
                                                     const ModelConfigRequest& request, builtin_ai::SidecarSlot& helper,
                                                     const builtin_ai::Spawner& spawn);

// Whether a key is stored for a summary (transcription) provider. Failure:
// "Failed to inspect API key presence: <error>" ("... transcript API key ...").
Result<nlohmann::ordered_json> api_has_api_key(sql::Pool& pool, const AuthContext& ctx,
                                               secrets::CredentialBackend& store, std::string_view provider);
Result<nlohmann::ordered_json> api_has_transcript_api_key(sql::Pool& pool, const AuthContext& ctx,
                                                          secrets::CredentialBackend& store, std::string_view provider);

// The transcription provider and model the recording and the engines use;
// "parakeet" / "parakeet-tdt-0.6b-v3-int8" when nothing is stored.
inline constexpr std::string_view kDefaultTranscriptProvider = "parakeet";
inline constexpr std::string_view kDefaultTranscriptModel = "parakeet-tdt-0.6b-v3-int8";

// {"provider","model","apiKey":null,"hasApiKey"}; the defaults with hasApiKey
// false when nothing is stored. Failures: the repository error's text.
Result<nlohmann::ordered_json> api_get_transcript_config(sql::Pool& pool, const AuthContext& ctx,
                                                         secrets::CredentialBackend& store);

// Stores provider and model, then a non-empty key (not trimmed).
// {"status":"success","message":"Transcript configuration saved successfully"}.
Result<nlohmann::ordered_json> api_save_transcript_config(sql::Pool& pool, const AuthContext& ctx,
                                                          secrets::CredentialBackend& store, std::string_view provider,
                                                          std::string_view model,
                                                          const std::optional<std::string>& api_key);

}  // namespace pelko::api
