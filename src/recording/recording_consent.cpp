/*
 * Turns a Yes from the consent dialog into a ticket and checks that ticket when a recording start
 * presents it. `authorize_recording_start` asks and then issues or withdraws;
 * `require_recording_consent` later consumes. Both work on the single slot in the shared state,
 * whose mutex is taken only inside the state's own methods, so it is not held while the dialog
 * waits for an answer.
 */
#include "recording/recording_consent.hpp"

#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace pelko::recording {
namespace {
const log::Logger logger("app_lib::recording_consent");
}  // namespace

std::string_view to_string(ConsentTicketRejection rejection) {
  switch (rejection) {
    case ConsentTicketRejection::Missing: return "Missing";
    case ConsentTicketRejection::Expired: return "Expired";
    case ConsentTicketRejection::Invalid: return "Invalid";
    case ConsentTicketRejection::ContextMismatch: return "ContextMismatch";
    // This case shares the final return, which also gives a value outside the enum a name.
    case ConsentTicketRejection::StateUnavailable: break;
  }
  return "StateUnavailable";
}

Result<std::string> RecordingConsentTicketState::issue(std::string workspace_id, std::string user_id,
                                                       std::chrono::steady_clock::time_point now) {
  Ticket t{uuid::v4(), std::move(workspace_id), std::move(user_id), now + kConsentTicketLifetime};
  // The text is copied before the ticket is moved into the slot.
  std::string text = t.ticket;
  std::lock_guard lock(mu_);
  held_ = std::move(t);
  return text;
}

std::expected<void, ConsentTicketRejection> RecordingConsentTicketState::consume(
    std::string_view presented, std::string_view workspace_id, std::string_view user_id,
    std::chrono::steady_clock::time_point now) {
  std::optional<Ticket> held;
  {
    std::lock_guard lock(mu_);
    // Emptying the slot under the lock, before any check, means that of two simultaneous attempts
    // one gets the ticket and the other sees Missing.
    held.swap(held_);
  }
  if (!held) return std::unexpected(ConsentTicketRejection::Missing);
  // The end is exclusive: a ticket issued at 100 s passes at 159 s and is expired at 160 s. This
  // check comes first, so a late attempt with the wrong text is logged as Expired.
  if (now >= held->expires_at) return std::unexpected(ConsentTicketRejection::Expired);
  if (presented != held->ticket) return std::unexpected(ConsentTicketRejection::Invalid);
  if (workspace_id != held->workspace_id || user_id != held->user_id)
    return std::unexpected(ConsentTicketRejection::ContextMismatch);
  return {};
}

bool RecordingConsentTicketState::withdraw() {
  std::lock_guard lock(mu_);
  const bool had = held_.has_value();
  held_.reset();
  return had;
}

Result<std::string> authorize_recording_start(RecordingConsentTicketState& state, const ConsentDialog& ask,
                                              const AuthContext& context) {
  // An empty callback is handled like a dialog that failed, so it can never count as a Yes.
  Result<bool> answer = ask ? ask() : fail("no consent dialog", ErrorKind::Unavailable);
  if (!answer) {
    logger.warn("Recording consent dialog failed: {}", answer.error().long_form());
    if (state.withdraw()) logger.info("Withdrew the recording consent still held");
    return fail(std::string(kConsentDialogUnavailable));
  }
  if (!*answer) {
    if (state.withdraw()) logger.info("Withdrew the recording consent still held");
    return fail(std::string(kConsentRequired));
  }
  // The time is read after the answer, so the user's thinking time does not shorten the ticket's
  // life.
  return state.issue(context.tenant_id, context.user_id, state.now());
}

Result<void> require_recording_consent(RecordingConsentTicketState& state, std::string_view presented,
                                       const AuthContext& context) {
  auto r = state.consume(presented, context.tenant_id, context.user_id, state.now());
  if (r) return {};
  logger.warn("Recording start rejected by native consent gate: {}", to_string(r.error()));
  return fail(std::string(kConsentRequired));
}

}  // namespace pelko::recording
