/*
 * Holds the shared client behind a mutex and swaps it whole on opt-in and opt-out; callers work on
 * their own shared_ptr copy, which keeps a replaced client alive until the last of them lets go.
 */
#include "analytics/analytics_slot.hpp"

#include <utility>

#include "platform/base/log.hpp"

namespace pelko::analytics {

namespace {
const log::Logger kLog("app_lib::analytics");
}

AnalyticsSlot::AnalyticsSlot(AnalyticsSettings settings, AnalyticsClient::Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

void AnalyticsSlot::init() {
  // Built before the lock is taken, so callers of client() don't wait for its construction.
  auto client = std::make_shared<AnalyticsClient>(settings_, options_);
  std::shared_ptr<AnalyticsClient> previous;
  bool say_no_key = false;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(client_, std::move(client));
    // The exchange runs only when the key is empty; it yields false the first time and true
    // afterwards, so the message appears once.
    say_no_key = settings_.project_key.empty() && !std::exchange(said_no_key_, true);
  }
  if (say_no_key) {
    kLog.info("analytics: opt-in recorded, but no PELKO_POSTHOG_API_KEY was set at build time; telemetry is a no-op");
  }
  // `previous` is released here, outside the lock: its sender is joined.
}

void AnalyticsSlot::disable() {
  // Declared outside the locked block so that a final release, which joins the sender thread,
  // happens after the mutex is free.
  std::shared_ptr<AnalyticsClient> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(client_, nullptr);
  }
}

std::shared_ptr<AnalyticsClient> AnalyticsSlot::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

Result<std::shared_ptr<AnalyticsClient>> AnalyticsSlot::require_client() const {
  auto client = this->client();
  if (!client) return fail(std::string(kClientNotInitialized), ErrorKind::Unavailable);
  return client;
}

void AnalyticsSlot::flush(std::chrono::milliseconds limit) const {
  auto client = this->client();
  if (client && !client->flush(limit)) {
    kLog.warn("analytics: events still unsent after {} ms at exit are dropped", limit.count());
  }
}

}  // namespace pelko::analytics
