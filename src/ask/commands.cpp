/*
 * Runs ask_meeting and turns its result into what a command returns: an answer becomes JSON, an
 * AskError becomes its text. The provider token and the error text go through log::untrusted
 * before they are logged.
 */
#include "ask/commands.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "common/text.hpp"

namespace pelko::ask {
namespace {

const log::Logger kLog("app_lib::ask::commands");

// The switch has no default, so a compiler can warn when a Status is added; NoEvidence leaves it
// for the shared return.
std::string outcome_of(const AskAnswer& answer) {
  switch (answer.status) {
    case AskAnswer::Status::Answered:
      return fmt::format("answered kept={} dropped={}", answer.claims.size(), answer.dropped.size());
    case AskAnswer::Status::Refused:
      return fmt::format("refused dropped={}", answer.dropped.size());
    case AskAnswer::Status::NoEvidence:
      break;
  }
  return "no_evidence";
}

}  // namespace

Result<nlohmann::ordered_json> api_ask_meeting(sql::Pool& pool, const AuthContext& ctx, const AskRequest& request,
                                               const ResolveProviderConfig& resolve_provider,
                                               const llm::LlmClientSettings& settings) {
  kLog.info("api_ask_meeting called (question_chars={}, provider={})", common::char_count(request.question),
            log::untrusted(request.provider));
  auto answer = ask_meeting(pool, ctx, request, resolve_provider, settings);
  if (!answer) {
    // Kept in a local because the log reads it before it is moved into the returned error.
    std::string text = answer.error().text();
    kLog.error("api_ask_meeting failed: {}", log::untrusted(text));
    return fail(std::move(text));
  }
  kLog.info("api_ask_meeting completed ({})", outcome_of(*answer));
  return to_json(*answer);
}

}  // namespace pelko::ask
