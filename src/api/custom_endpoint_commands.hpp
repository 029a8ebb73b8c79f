#pragma once
// The custom OpenAI-compatible endpoint: what is stored (its key reported
// only as present), a validated save, and a connection test that sends one
// small chat request to a candidate endpoint. No argument value, key or reply
// body is logged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "database/repositories/settings_documents.hpp"
#include "secrets/secrets.hpp"
#include "platform/http/client.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

// {"endpoint","apiKey":null,"hasApiKey","model","maxTokens","temperature","topP"},
// or null when nothing is configured. Failure:
// "Failed to get custom OpenAI configuration: <error>".
Result<nlohmann::ordered_json> api_get_custom_openai_config(sql::Pool& pool, const AuthContext& ctx,
                                                            secrets::CredentialBackend& store);

// Checks the configuration the interface sent, in this order, with the first refusal as the error and nothing
// stored: "Endpoint URL is required", "Model name is required", the refusal
// of validate_llm_endpoint, "Temperature must be between 0.0 and 2.0",
// "Top P must be between 0.0 and 1.0", "Max tokens must be at least 1". Then
// stores the normalised endpoint, the trimmed model and the key (none when
// blank). Without a key the stored one is kept only for the same endpoint
// (see SettingsRepository::save_custom_openai_config).
// {"message":"Custom OpenAI configuration saved successfully","status":"success"};
// failure: "Failed to save custom OpenAI configuration: <error>".
Result<nlohmann::ordered_json> api_save_custom_openai_config(sql::Pool& pool, const AuthContext& ctx,
                                                             secrets::CredentialBackend& store,
                                                             const database::repositories::CustomOpenAIConfig& request);

struct ConnectionTestOptions {
  // The whole exchange, connection included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// POSTs {"model":<model as given>,"messages":[{"role":"user","content":"Hi"}],"max_tokens":5}
// to "<endpoint>/chat/completions" with Content-Type application/json,
// following no redirect. The key: `api_key` when not blank; otherwise the
// stored key, but only when `endpoint` normalises to the stored endpoint, so
// a stored key never goes to a server the call names. With no key, no
// Authorization header. Success:
// {"http_status":<code>,"message":"Connection successful and response validated","status":"success"}.
// Failures: the refusal of validate_llm_endpoint; "Could not access the
// stored custom endpoint credential";
// "Connection timed out. Please check the endpoint URL."; "Could not connect
// to endpoint. Please verify the URL is correct and the server is running.";
// "Connection failed"; "Connection failed with status <code> <reason>";
// "Endpoint is reachable but returned invalid JSON"; and the shape text when
// the reply has no choices[0].message.content or .reasoning_content.
Result<nlohmann::ordered_json> api_test_custom_openai_connection(
    sql::Pool& pool, const AuthContext& ctx, secrets::CredentialBackend& store, const http::Client& client,
    const std::string& endpoint, const std::optional<std::string>& api_key, const std::string& model,
    const ConnectionTestOptions& options = {});

}  // namespace pelko::api
