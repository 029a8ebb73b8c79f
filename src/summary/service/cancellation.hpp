#pragma once
// The process-wide registry of running summaries: each run registers a
// cancellation source under its meeting id when it starts and removes that
// same source when it ends; the cancel command cancels every run of the
// meeting. Several runs of one meeting (a second start while the first still
// runs) each keep their own entry, so each can be cancelled, and a run that
// ends never removes another run's entry.
//
// A run learns of its cancellation only through its own source
// (`stop_requested()`), never from the wording of an error.

#include <stop_token>
#include <string_view>

namespace pelko::summary {

// A new cancellation source for one run of `meeting_id`, registered until
// `unregister_cancellation_token` is called with it.
std::stop_source register_cancellation_token(std::string_view meeting_id);

// Removes `run`'s own entry; the entries of other runs of the meeting stay.
// A source that is not registered (already removed) is no error.
void unregister_cancellation_token(std::string_view meeting_id, const std::stop_source& run);

// Cancels every registered run of the meeting. True when at least one was
// registered; a run stays registered (cancelled) until it removes itself, so
// a second cancel finds it again. Meeting ids are compared exactly.
bool cancel_summary_generation(std::string_view meeting_id);

}  // namespace pelko::summary
