#pragma once
// The registry of running summaries: each run is registered
// under its meeting id, with an id of its own and a cancellation source,
// before its process row is written, and removes that same entry when it
// ends; the cancel command cancels every run of the meeting.
//
// A meeting has at most one live run: a start while a run of the meeting is
// registered and not cancelled is refused, so a burst of starts makes one run
// (and one set of provider requests), not one per click. A run that was
// cancelled may still be finishing when the next start comes; both are
// registered then, each with its own entry, and a run that ends never removes
// another run's entry.
//
// A run learns of its cancellation only through its own source
// (`stop_requested()`), never from the wording of an error.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::summary {

// One registered run: its id (written into the process row it starts, so
// that its end touches only that row) and its cancellation source.
struct RegisteredRun {
  std::string id;
  std::stop_source cancel;
};

// The application keeps one registry, so that every start and cancel sees the
// same runs. Thread-safe.
class SummaryRuns {
 public:
  // Registers a new run of `meeting_id`; none when a run of the meeting is
  // registered and has not been cancelled.
  std::optional<RegisteredRun> try_register(std::string_view meeting_id);

  // Removes `run`'s own entry; the entries of other runs of the meeting stay.
  // A run that is not registered (already removed) is no error.
  void unregister(std::string_view meeting_id, const RegisteredRun& run);

  // Cancels every registered run of the meeting and gives their ids (none when
  // no run was registered). A run stays registered (cancelled) until it removes
  // itself, so a second cancel finds it again. Meeting ids are compared exactly.
  std::vector<std::string> cancel(std::string_view meeting_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<RegisteredRun>, std::less<>> runs_;
};

}  // namespace pelko::summary
