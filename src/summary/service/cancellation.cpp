#include "summary/service/cancellation.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/log.hpp"

namespace pelko::summary {
namespace {

const log::Logger kLog("app_lib::summary::service");

struct Registry {
  std::mutex mu;
  std::map<std::string, std::vector<std::stop_source>, std::less<>> runs;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::stop_source register_cancellation_token(std::string_view meeting_id) {
  std::stop_source run;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(meeting_id);
    if (it == r.runs.end()) it = r.runs.emplace(std::string(meeting_id), std::vector<std::stop_source>{}).first;
    it->second.push_back(run);
  }
  kLog.info("Registered cancellation token for meeting: {}", log::untrusted(meeting_id));
  return run;
}

void unregister_cancellation_token(std::string_view meeting_id, const std::stop_source& run) {
  bool removed = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(meeting_id);
    if (it == r.runs.end()) return;
    auto& sources = it->second;
    auto own = std::find(sources.begin(), sources.end(), run);
    if (own != sources.end()) {
      sources.erase(own);
      removed = true;
    }
    if (sources.empty()) r.runs.erase(it);
  }
  if (removed) kLog.info("Cleaned up cancellation token for meeting: {}", log::untrusted(meeting_id));
}

bool cancel_summary_generation(std::string_view meeting_id) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(meeting_id);
    if (it != r.runs.end()) {
      kLog.info("Cancelling summary generation for meeting: {}", log::untrusted(meeting_id));
      for (auto& run : it->second) run.request_stop();
      return true;
    }
  }
  kLog.warn("No active summary generation found for meeting: {}", log::untrusted(meeting_id));
  return false;
}

}  // namespace pelko::summary
