#pragma once
// The analytics client: one pipeline that every event passes on its way to
// the ingestion service. It enforces the catalogue (the event must be in it;
// of its properties only the allowed ones go on, with checked values), sends
// nothing until the installation has identified itself, and adds the
// application version, the session's length and the instruction not to
// geolocate.
//
// A client exists only after the user opted in. Even then it sends only when
// the program was built with a project key: without one every operation
// succeeds, sessions are still kept, and nothing leaves the machine.
//
// Every operation returns at once: sending is the capture client's, on its
// own thread. The operations may be called from any number of threads; the
// identifier and the session each sit behind a lock held only to copy or
// replace them.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/capture_client.hpp"
#include "analytics/event_filter.hpp"
#include "platform/base/result.hpp"

namespace pelko::analytics {

// The refusal of an installation identifier that is not of our form.
inline constexpr std::string_view kInstallationIdNotPermitted = "Analytics installation identifier is not permitted";

// The program's own version, sent with every event.
inline constexpr std::string_view kApplicationVersion = "1.1.0";

// Where events go and with which project key; an empty key sends nothing.
struct AnalyticsSettings {
  std::string project_key;
  // The ingestion service's address without a path.
  std::string ingestion_host;
};

// 11 to 96 bytes, "user_" and then only ASCII letters, digits, "_" and "-".
bool is_valid_installation_id(std::string_view id);

struct AnalyticsSession {
  // "session_" and a random UUID.
  std::string session_id;
  std::string user_id;
  std::chrono::system_clock::time_point start_time;
};

class AnalyticsClient {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // The capture client's queue, batches, time-outs and retries; its key and
    // host come from the settings.
    CaptureClient::Options capture;
    // The time sessions are measured on; unset: the system clock.
    Clock clock;
  };

  // A client without a project key sends nothing.
  explicit AnalyticsClient(const AnalyticsSettings& settings, Options options = {});

  // True when the build carries a key, so that events can leave the machine.
  bool enabled() const { return capture_ != nullptr; }

  // Fails (InvalidData, kEventNotPermitted) for an event outside the
  // catalogue; otherwise succeeds, also when the event is dropped (no key, no
  // identification yet: logged as a warning) or its properties are.
  Status track_event(std::string_view event, const Properties& properties = {});

  // Refuses (InvalidData, kInstallationIdNotPermitted) an identifier that is
  // not of our form. Of the properties only `platform` and `architecture`
  // go on, checked; without a key nothing is stored or sent.
  Status identify_user(std::string_view installation_id, const Properties& properties = {});

  // Replaces any session (without ending the old one) and sends
  // "session_started"; the new session's id.
  Result<std::string> start_session(std::string_view user_id);
  // Sends "session_ended" with the session's length; nothing when no session.
  Status end_session();
  bool session_active() const;

  // Waits until what was captured has been sent or dropped, at most `limit`;
  // true when it was (also when there is nothing to send).
  bool flush(std::chrono::milliseconds limit);

 private:
  std::string session_length(const AnalyticsSession& session) const;

  Clock clock_;
  std::unique_ptr<CaptureClient> capture_;
  mutable std::mutex user_mutex_;
  std::optional<std::string> user_id_;
  mutable std::mutex session_mutex_;
  std::optional<AnalyticsSession> session_;
};

}  // namespace pelko::analytics
