#pragma once
// The application's one place for the analytics client: empty until the
// user's opt-in asks for a client, replaced by each new opt-in (identity and
// session start over), emptied by an opt-out. Its lock is held only to copy
// or replace the shared client, so an operation running on a client it took
// finishes on that client even when the slot changes meanwhile.

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "analytics/analytics_client.hpp"
#include "platform/base/result.hpp"

namespace pelko::analytics {

// The answer of every analytics operation while the slot is empty.
inline constexpr std::string_view kClientNotInitialized = "Analytics client not initialized";

class AnalyticsSlot {
 public:
  explicit AnalyticsSlot(AnalyticsSettings settings, AnalyticsClient::Options options = {});

  // A new client in place of any other. The previous one is released: what
  // it still had queued is not sent (the user may just have opted out and in).
  // In a build without a project key the first call says in the log that
  // nothing will be sent.
  void init();
  // Empties the slot; nothing more is sent.
  void disable();

  // The current client, or none.
  std::shared_ptr<AnalyticsClient> client() const;
  // The current client, or an error (Unavailable, kClientNotInitialized).
  Result<std::shared_ptr<AnalyticsClient>> require_client() const;

  // Gives the current client up to `limit` to send what it holds (at exit).
  void flush(std::chrono::milliseconds limit) const;

 private:
  const AnalyticsSettings settings_;
  const AnalyticsClient::Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<AnalyticsClient> client_;
  bool said_no_key_ = false;
};

}  // namespace pelko::analytics
