#pragma once
// One try of a single-request structured mode: the schema and the prompts
// are built, one request goes out, an unreadable reply is re-asked exactly
// once, and what reads is validated into a draft. Every failure comes back
// with its reason code; nothing is stored and only the re-ask is logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/client.hpp"
#include "llm/completion.hpp"
#include "summary/structured/prompts.hpp"
#include "summary/structured/validation.hpp"

namespace pelko::summary {

// How a structured request asks for JSON; Windowed is never an attempt mode.
enum class StructuredMode { JsonSchema, JsonObject, PromptOnly, Windowed };
// "json_schema", "json_object", "prompt_only", "windowed".
std::string_view structured_mode_token(StructuredMode mode);

// Everything one model request of a generation needs besides its prompts:
// the shared client, the deployment's settings, and the call's provider,
// model, key, endpoints, sampling, data folder and the run's stop token
// (the prompts in `inputs` are overwritten per request).
struct CompletionCall {
  const http::Client* client = nullptr;
  llm::LlmClientSettings settings;
  llm::CompletionInputs inputs;
};

struct StructuredAttemptError {
  enum class Kind { Cancelled, ApiError, ParseFailed, EmptyDraft };
  Kind kind = Kind::ApiError;
  std::string message;
  // "cancelled", "api_error", "parse_failed", "empty_draft".
  std::string_view reason_code() const;
};

// A provider failure is the run's cancellation when the client reports it as
// one (kind Cancelled) or the run's token has fired; any other failure, even
// one whose text happens to say "cancelled", is a provider failure.
bool is_cancellation(const Error& error, const CompletionCall& call);

// The one model request of the structured path: the call's settings with
// these prompts, and the response format (OpenAI-style providers only).
Result<std::string> request_structured_completion(const std::optional<nlohmann::json>& response_format,
                                                  const CompletionCall& call, std::string system_prompt,
                                                  std::string user_message);

struct StructuredAttemptSuccess {
  ValidatedDraft draft;
  StructuredMode mode;
};

// One or two requests in `mode` (json_schema, json_object or prompt_only).
std::expected<StructuredAttemptSuccess, StructuredAttemptError> run_structured_attempt(
    std::string_view meeting_id, const std::vector<PromptSegment>& segments, const templates::Template& tmpl,
    const PromptPreferences& preferences, const CompletionCall& call, StructuredMode mode);

}  // namespace pelko::summary
