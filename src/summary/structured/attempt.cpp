/*
 * Makes one attempt at a draft in a given mode and reports either a validated draft or a typed
 * error. run_structured_attempt builds the schema and prompts, sends them through
 * request_structured_completion, and parses the reply before validating it. Only a parsing failure
 * leads to a second request; provider errors and empty drafts end the attempt at once.
 */
#include "summary/structured/attempt.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "summary/structured/reply_format.hpp"

namespace pelko::summary {
namespace {

const log::Logger& logger() {
  static const log::Logger log("app_lib::summary::structured");
  return log;
}

StructuredAttemptError provider_failure(const Error& error, const CompletionCall& call) {
  const auto kind =
      is_cancellation(error, call) ? StructuredAttemptError::Kind::Cancelled : StructuredAttemptError::Kind::ApiError;
  return {kind, error.message()};
}

}  // namespace

std::string_view structured_mode_token(StructuredMode mode) {
  switch (mode) {
    case StructuredMode::JsonSchema: return "json_schema";
    case StructuredMode::JsonObject: return "json_object";
    case StructuredMode::PromptOnly: return "prompt_only";
    case StructuredMode::Windowed: return "windowed";
  }
  return "windowed";
}

std::string_view StructuredAttemptError::reason_code() const {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::ApiError: return "api_error";
    case Kind::ParseFailed: return "parse_failed";
    case Kind::EmptyDraft: return "empty_draft";
  }
  return "api_error";
}

// The token is checked as well as the kind because a stop can surface as some other error, such as
// a broken connection; once the token has fired, any error counts as cancelled.
bool is_cancellation(const Error& error, const CompletionCall& call) {
  return error.kind() == ErrorKind::Cancelled || call.inputs.cancel.stop_requested();
}

Result<std::string> request_structured_completion(const std::optional<nlohmann::json>& response_format,
                                                  const CompletionCall& call, std::string system_prompt,
                                                  std::string user_message) {
  // Works on a copy, so `call` stays unchanged and can serve the retry with a different user
  // message.
  llm::CompletionInputs inputs = call.inputs;
  inputs.system_prompt = std::move(system_prompt);
  inputs.user_prompt = std::move(user_message);
  std::optional<strict_json::Value> format;
  if (response_format) format = strict_json::Value(*response_format);
  // Both calls below pick the overload that takes a client first, so this is not recursion.
  // Without a shared client, a local one lasts for this single request.
  if (call.client != nullptr) return request_structured_completion(*call.client, inputs, format, call.settings);
  const http::Client own;
  return request_structured_completion(own, inputs, format, call.settings);
}

std::expected<StructuredAttemptSuccess, StructuredAttemptError> run_structured_attempt(
    std::string_view meeting_id, const std::vector<PromptSegment>& segments, const templates::Template& tmpl,
    const PromptPreferences& preferences, const CompletionCall& call, StructuredMode mode) {
  const nlohmann::json schema = build_draft_schema(tmpl);
  // Stays empty for the other modes, where the JSON shape rests on the system prompt alone; that
  // prompt receives the schema in each mode.
  std::optional<nlohmann::json> format;
  if (mode == StructuredMode::JsonSchema) format = build_schema_response_format(schema);
  if (mode == StructuredMode::JsonObject) format = build_json_object_response_format();
  const std::string system_prompt = build_structured_system_prompt(tmpl, schema, preferences);
  const std::string user_message = build_structured_user_message(segments);

  auto reply = request_structured_completion(format, call, system_prompt, user_message);
  if (!reply) return std::unexpected(provider_failure(reply.error(), call));
  auto raw = parse_structured_reply(*reply);
  if (!raw) {
    logger().log(log::Level::Info, "structured reply unparseable; issuing the one bounded retry",
                 {log::Field("mode", structured_mode_token(mode))});
    // The retry repeats the whole user message and adds the parser's error, but not the unreadable
    // reply itself.
    std::string retry_message = fmt::format(
        "{}\n\nYour previous reply could not be parsed ({}). Respond again with ONLY the JSON object matching the "
        "schema.",
        user_message, raw.error().message());
    auto second = request_structured_completion(format, call, system_prompt, std::move(retry_message));
    // A provider error on the retry is reported as such, not as the earlier parsing failure.
    if (!second) return std::unexpected(provider_failure(second.error(), call));
    raw = parse_structured_reply(*second);
    if (!raw) {
      return std::unexpected(
          StructuredAttemptError{StructuredAttemptError::Kind::ParseFailed, raw.error().message()});
    }
  }

  ValidatedDraft validated = validate_structured_reply(*raw, meeting_id, tmpl, segments);
  // One block in any section is enough. A reply that parses but leaves each section empty, or
  // yields no sections, becomes EmptyDraft and is not asked again.
  bool any_block = false;
  for (const auto& section : validated.draft.sections) any_block = any_block || !section.blocks.empty();
  if (!any_block) {
    return std::unexpected(
        StructuredAttemptError{StructuredAttemptError::Kind::EmptyDraft, "validated draft contained zero blocks"});
  }
  return StructuredAttemptSuccess{std::move(validated), mode};
}

}  // namespace pelko::summary
