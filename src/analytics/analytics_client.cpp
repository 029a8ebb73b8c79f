/*
 * Turns the application's calls into events for the capture client, attaching who sent them and
 * how long the session has run. An event goes through the catalogue check, the test for a project
 * key and the lookup of the identified user before build_event() assembles it and capture_ queues
 * it. Session starts and ends take that same path through track_event(), so they too are dropped
 * until identify_user() has stored an identifier. The user and the session have separate locks,
 * never held together.
 */
#include "analytics/analytics_client.hpp"

#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace pelko::analytics {

namespace {

const log::Logger kLog("app_lib::analytics");

// Added to every event: the service must not turn the sender's address into a place.
constexpr std::string_view kNoGeolocation = "$geoip_disable";

// A property that add_property() refuses costs only itself: it is logged by key, without its
// value, and the event still goes out with the rest.
CaptureEvent build_event(std::string_view name, const std::string& distinct_id, const Properties& properties) {
  CaptureEvent event{std::string(name), distinct_id};
  (void)event.add_property(kNoGeolocation, true);
  for (const auto& [key, value] : properties) {
    if (auto added = event.add_property(key, value); !added) {
      kLog.warn("Failed to add property {}: {}", key, added.error().long_form());
    }
  }
  return event;
}

}  // namespace

bool is_valid_installation_id(std::string_view id) {
  constexpr std::string_view prefix = "user_";
  // The prefix takes 5 bytes, so the minimum of 11 leaves at least six characters after it:
  // "user_abc123" passes, "user_abc12" does not.
  if (id.size() < 11 || id.size() > 96 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

AnalyticsClient::AnalyticsClient(const AnalyticsSettings& settings, Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  // capture_ stays null without a key, and the other methods test that pointer before sending.
  if (settings.project_key.empty()) return;
  options.capture.api_key = settings.project_key;
  options.capture.host = settings.ingestion_host;
  capture_ = std::make_unique<CaptureClient>(std::move(options.capture));
}

Status AnalyticsClient::track_event(std::string_view event, const Properties& properties) {
  // Checked before the key, so an event outside the catalogue fails in a keyless build as well.
  auto allowed = check_analytics_event_allowed(event, properties);
  if (!allowed) return fail(allowed.error());
  if (!capture_) return {};
  std::optional<std::string> user;
  {
    std::lock_guard lock(user_mutex_);
    user = user_id_;
  }
  if (!user) {
    // The name passed the catalogue, so it is one of ours.
    kLog.warn("Attempted to track event '{}' before user identification", event);
    return {};
  }
  (*allowed)["app_version"] = std::string(kApplicationVersion);
  {
    std::lock_guard lock(session_mutex_);
    if (session_) (*allowed)["session_duration"] = session_length(*session_);
  }
  capture_->capture(build_event(event, *user, *allowed));
  return {};
}

Status AnalyticsClient::identify_user(std::string_view installation_id, const Properties& properties) {
  // Also ahead of the key test: a malformed identifier is refused in every build.
  if (!is_valid_installation_id(installation_id)) {
    return fail(std::string(kInstallationIdNotPermitted), ErrorKind::InvalidData);
  }
  Properties kept;
  for (std::string_view name : {"platform", "architecture"}) {
    auto it = properties.find(std::string(name));
    if (it == properties.end()) continue;
    if (auto value = sanitize_analytics_property_value(name, it->second)) kept.emplace(name, *value);
  }
  kept["app_version"] = std::string(kApplicationVersion);
  if (!capture_) return {};
  const std::string id(installation_id);
  {
    std::lock_guard lock(user_mutex_);
    user_id_ = id;
  }
  capture_->capture(build_event("$identify", id, kept));
  return {};
}

Result<std::string> AnalyticsClient::start_session(std::string_view user_id) {
  AnalyticsSession session{"session_" + uuid::v4(), std::string(user_id), clock_()};
  std::string id = session.session_id;
  {
    std::lock_guard lock(session_mutex_);
    // Stored before the event is tracked, so "session_started" already finds this session and
    // carries its length.
    session_ = std::move(session);
  }
  if (auto sent = track_event("session_started"); !sent) return fail(sent.error());
  return id;
}

Status AnalyticsClient::end_session() {
  std::optional<AnalyticsSession> ended;
  {
    std::lock_guard lock(session_mutex_);
    // Taking the session out under the lock lets only one of two concurrent calls report its end.
    // track_event() then finds no session to measure, hence the length passed explicitly.
    ended.swap(session_);
  }
  if (!ended) return {};
  return track_event("session_ended", {{"session_duration", session_length(*ended)}});
}

bool AnalyticsClient::session_active() const {
  std::lock_guard lock(session_mutex_);
  return session_.has_value();
}

bool AnalyticsClient::flush(std::chrono::milliseconds limit) { return capture_ ? capture_->flush(limit) : true; }

std::string AnalyticsClient::session_length(const AnalyticsSession& session) const {
  // Whole seconds, the fraction cut off: 59.9 s gives "59".
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - session.start_time);
  return std::to_string(elapsed.count());
}

}  // namespace pelko::analytics
