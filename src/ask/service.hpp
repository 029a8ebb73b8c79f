#pragma once
// Answering a question about one meeting from that meeting's own transcript:
// the few segments that match the question's keywords go to the model the
// user chose, and only claims citing one of those segments come back.
//
// In order, each step ending the call when it fails:
//   the caller may read meeting intelligence     "Not authorized to read meeting intelligence"
//   the question, trimmed, is not empty          "question is empty"
//   nor longer than ASK_QUESTION_MAX_CHARS        "question is longer than 2000 characters"
//   the meeting is one of the caller's workspace "Meeting not found" (the reads of a meeting
//                                                check the same), a failed look-up "retrieval failed: {}"
//   at most ASK_PASSAGE_LIMIT matching segments  "retrieval failed: {}"; no keyword or no match:
//                                                noEvidence, without a model call
//   the passages redacted when redaction is on   "Failed to load redaction configuration: {}",
//                                                "Failed to redact transcript: {}" (nothing is sent)
//   the provider settings                        "model call failed: {}"
//   one chat request                             "model call failed: {}"
//   the claims of the reply, grounded            "model returned no usable JSON object"
// Nothing is stored. The question is never logged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ask/answer.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "llm/completion.hpp"

namespace pelko::ask {

// Passages handed to the model per question.
inline constexpr std::int64_t ASK_PASSAGE_LIMIT = 8;

// The fixed system message of every question.
extern const std::string_view ASK_SYSTEM_PROMPT;

struct AskRequest {
  std::string meeting_id;
  std::string question;  // as typed, not yet trimmed
  std::string provider;  // the provider's settings token, "ollama" say
  std::string model_name;
  // Needed by the built-in model only; none when it cannot be determined.
  std::optional<std::filesystem::path> app_data_dir;
};

// The provider settings of the workspace for a provider token and a model
// name, or the text of why there are none.
using ResolveProviderConfig =
    std::function<Result<llm::ProviderConfig>(std::string_view provider, std::string_view model_name)>;

std::expected<AskAnswer, AskError> ask_meeting(sql::Pool& pool, const AuthContext& ctx, const AskRequest& request,
                                               const ResolveProviderConfig& resolve_provider,
                                               const llm::LlmClientSettings& settings = {});

}  // namespace pelko::ask
