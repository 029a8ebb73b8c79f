#pragma once
// The recording consent gate. Capture starts only after the user confirmed,
// in a native Yes/No dialog, that everyone in the meeting was told and that
// recording is permitted. A Yes yields one ticket (a random UUID, valid for
// 60 s on the monotonic clock, bound to the workspace and user of the call);
// the start command hands it back and the gate uses it up on every attempt,
// whether the attempt passes or not. A No, or a dialog that cannot be shown,
// withdraws any ticket still held: a refusal takes consent back.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "common/context.hpp"

namespace pelko::recording {

inline constexpr std::chrono::seconds kConsentTicketLifetime{60};

inline constexpr std::string_view kConsentDialogTitle = "Confirm recording permission";
inline constexpr std::string_view kConsentDialogText =
    "Start recording only after informing all participants and confirming you have permission under the "
    "applicable rules.";

inline constexpr std::string_view kConsentRequired =
    "RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.";
inline constexpr std::string_view kConsentDialogUnavailable =
    "Recording consent confirmation is temporarily unavailable.";
inline constexpr std::string_view kConsentStateUnavailable =
    "Recording consent authorization is temporarily unavailable.";

// Why a presented ticket is refused; the names are the words of the log.
enum class ConsentTicketRejection { Missing, Expired, Invalid, ContextMismatch, StateUnavailable };
std::string_view to_string(ConsentTicketRejection rejection);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Holds at most one ticket for the whole run of the application.
class RecordingConsentTicketState {
 public:
  explicit RecordingConsentTicketState(MonotonicClock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Replaces whatever ticket is held with a new one; returns its text.
  Result<std::string> issue(std::string workspace_id, std::string user_id, std::chrono::steady_clock::time_point now);
  // Takes the held ticket out (every attempt uses it up), then checks it.
  std::expected<void, ConsentTicketRejection> consume(std::string_view presented, std::string_view workspace_id,
                                                      std::string_view user_id,
                                                      std::chrono::steady_clock::time_point now);
  // Drops any held ticket. True when one was held.
  bool withdraw();

 private:
  struct Ticket {
    std::string ticket;
    std::string workspace_id;
    std::string user_id;
    std::chrono::steady_clock::time_point expires_at;
  };
  MonotonicClock clock_;
  std::mutex mu_;
  std::optional<Ticket> held_;
};

// Asks the user; true only for Yes, an error when no dialog could be shown.
// Called on a thread that may block (never the interface's main thread).
using ConsentDialog = std::function<Result<bool>()>;

// Shows the consent dialog and, after a Yes, issues a ticket for `context`.
// Errors: kConsentDialogUnavailable (dialog failed), kConsentRequired (No),
// kConsentStateUnavailable.
Result<std::string> authorize_recording_start(RecordingConsentTicketState& state, const ConsentDialog& ask,
                                              const AuthContext& context);

// The gate every start command passes first: uses up the held ticket and
// answers kConsentRequired for any rejection (the log tells them apart).
Result<void> require_recording_consent(RecordingConsentTicketState& state, std::string_view presented,
                                       const AuthContext& context);

}  // namespace pelko::recording
