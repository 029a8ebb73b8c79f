/*
 * Keeps, for each meeting, the list of runs that have started and not yet ended, with one mutex
 * guarding the whole map. try_register adds an entry, cancel asks the entries to stop but leaves
 * them in place, and unregister takes out the single entry with the run's id. A run therefore
 * passes through registered, possibly cancelled, then removed.
 */
#include "summary/service/cancellation.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace pelko::summary {
namespace {

const log::Logger kLog("app_lib::summary::service");

}  // namespace

std::optional<RegisteredRun> SummaryRuns::try_register(std::string_view meeting_id) {
  RegisteredRun run{uuid::v4(), std::stop_source{}};
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(meeting_id);
    if (it == runs_.end()) it = runs_.emplace(std::string(meeting_id), std::vector<RegisteredRun>{}).first;
    // Only an entry without a stop request blocks a new run. If the one entry was cancelled,
    // any_of gives false and the list grows to two.
    const bool live = std::ranges::any_of(it->second, [](const RegisteredRun& other) {
      return !other.cancel.stop_requested();
    });
    if (live) {
      kLog.info("A summary run of meeting {} is already under way", log::untrusted(meeting_id));
      return std::nullopt;
    }
    // Copies of a std::stop_source share one stop state, so a stop requested on this stored copy
    // reaches the returned one.
    it->second.push_back(run);
  }
  kLog.info("Registered cancellation token for meeting: {}", log::untrusted(meeting_id));
  return run;
}

void SummaryRuns::unregister(std::string_view meeting_id, const RegisteredRun& run) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(meeting_id);
    if (it == runs_.end()) return;
    auto& entries = it->second;
    auto own = std::ranges::find(entries, run.id, &RegisteredRun::id);
    if (own != entries.end()) {
      entries.erase(own);
      removed = true;
    }
    // The key goes with its last entry, so a meeting without runs takes no space in the map.
    if (entries.empty()) runs_.erase(it);
  }
  if (removed) kLog.info("Cleaned up cancellation token for meeting: {}", log::untrusted(meeting_id));
}

std::vector<std::string> SummaryRuns::cancel(std::string_view meeting_id) {
  std::vector<std::string> cancelled;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(meeting_id);
    if (it != runs_.end()) {
      for (auto& run : it->second) {
        run.cancel.request_stop();
        cancelled.push_back(run.id);
      }
    }
  }
  if (cancelled.empty()) {
    kLog.warn("No active summary generation found for meeting: {}", log::untrusted(meeting_id));
  } else {
    kLog.info("Cancelling summary generation for meeting: {}", log::untrusted(meeting_id));
  }
  return cancelled;
}

}  // namespace pelko::summary
