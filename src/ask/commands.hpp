#pragma once
// The command that answers a question about one meeting. It logs the
// question's length in characters, never the question, and the outcome:
// "answered kept={} dropped={}", "refused dropped={}" or "no_evidence"; a
// failure is logged once and its text is the command's error.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "ask/service.hpp"

namespace pelko::ask {

// {"status": "answered" | "refused" | "noEvidence", ...} (see to_json of
// AskAnswer), or the text of the AskError.
Result<nlohmann::ordered_json> api_ask_meeting(sql::Pool& pool, const AuthContext& ctx, const AskRequest& request,
                                               const ResolveProviderConfig& resolve_provider,
                                               const llm::LlmClientSettings& settings = {});

}  // namespace pelko::ask
