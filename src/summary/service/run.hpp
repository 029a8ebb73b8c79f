#pragma once
// One summary run of a meeting in the background, and how it ends.
//
// The start command registers the run (its id and cancellation source),
// records the process as "PENDING" under the run's id and hands the run to
// the runtime. The run asks the installed generation for the result document,
// removes its own registry entry, then ends the process in one write that
// succeeds only while the row is still "PENDING" and still the run's own:
//
//   the run's own source was cancelled   -> "cancelled", earlier result restored
//   the run outlived its time limit      -> "failed" with kSummaryRunTooLong's text, earlier result restored
//   the generation failed                -> "failed" with its text, earlier result restored
//   the generation gave a result         -> "completed" with that result
//
// Only the run's own source decides "cancelled": a failure whose text happens
// to mention cancelling is a failure. A run that was cancelled (or whose row
// ended otherwise, or was started again by a later run) never overwrites that
// end with a late completion.
//
// The time limit bounds the whole run (every provider request and attempt
// together): when it passes, the generation is told to stop as a cancel would
// tell it, so that the interface, which polls for a bounded time, always sees
// the run end.
//
// The run is the only writer of the row's end. A write that fails is tried
// again (kEndWriteAttempts in all, pausing a little longer each time); a
// completion that still cannot be written ends the process "failed" with
// "Failed to save summary: <e>" instead, so that the row does not stay
// "PENDING" while the database takes writes at all. A row left "PENDING" by a
// quit or a crash is ended at the next start (end_abandoned_summary_runs).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "summary/service/cancellation.hpp"

namespace pelko::summary {

// What a run works on; the text is already redacted when redaction is on.
struct SummaryRunInputs {
  std::string meeting_id;
  std::string transcript_text;
  std::string provider;  // the provider's settings token, "ollama" say
  std::string model_name;
  std::string custom_prompt;
  std::string template_id;
  std::optional<std::string> summary_language;
  bool structured = true;
};

// A finished generation: the result document stored for the meeting.
struct SummaryOutcome {
  nlohmann::ordered_json result;
  std::int64_t chunk_count = 0;
};

// The model work of one run. It watches `cancelled` and gives up when it is
// requested; what it returns then does not matter. A failure is one plain
// text, stored and shown unchanged.
using SummaryGeneration = std::function<Result<SummaryOutcome>(
    const SummaryRunInputs& inputs, std::stop_token cancelled, sql::Pool& pool, const AuthContext& ctx)>;

// How often an end of the process row is written before the run gives it up,
// and the pause before the first retry (doubled, tripled, ... after that).
inline constexpr int kEndWriteAttempts = 3;
inline constexpr std::chrono::milliseconds kEndWriteRetryPause{100};

// The longest a run may take, well within the time the interface polls a
// run's status for (200 polls, 5 s apart), and longer than one provider
// request's own time-out (300 s).
inline constexpr std::chrono::milliseconds kSummaryRunTimeLimit = std::chrono::minutes(10);

// What a run that outlived `limit` fails with: "Summary generation did not
// finish within 10 minutes and was stopped".
std::string summary_run_too_long(std::chrono::milliseconds limit);

// What a row that a quit or a crash left "PENDING" ends with at the next start.
inline constexpr std::string_view kSummaryRunInterrupted =
    "Summary generation was interrupted when Pelko closed; start it again";

// The text a run fails with while no generation is installed.
inline constexpr std::string_view kGenerationUnavailable = "Summary generation is not available";

// The generation every run started from now on uses (thread-safe); an empty
// function removes it. The application installs the model-backed one at
// start-up and keeps it here.
class InstalledSummaryGeneration {
 public:
  void install(SummaryGeneration generation);
  SummaryGeneration get() const;

 private:
  mutable std::mutex mu_;
  SummaryGeneration generation_;
};

// Hands a task to the runtime without waiting for it.
using SpawnTask = std::function<void(std::function<void()>)>;

// Spawns the run `run`, registered in `runs` (before the task starts, so that
// a cancel right after the start command replied already reaches it) and
// written into the process row by the caller. The task owns everything it was
// given.
void start_summary_run(std::shared_ptr<sql::Pool> pool, AuthContext ctx, SummaryRunInputs inputs,
                       SummaryGeneration generation, const SpawnTask& spawn, std::shared_ptr<SummaryRuns> runs,
                       RegisteredRun run, std::chrono::milliseconds time_limit = kSummaryRunTimeLimit);

// Marks the meeting's pending process failed with `error` and puts the
// earlier result back, retrying a failing write as above; with `run_id`, only
// while the row is that run's. Database failures are logged, never passed up.
void mark_summary_failed(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                         std::string_view error, std::optional<std::string_view> run_id = std::nullopt);

// Ends every process row left "PENDING" (kSummaryRunInterrupted, earlier
// result restored). Called once when the database opens at start-up, before
// any run can start; a failure is logged, never passed up, and the rows
// stay for the next start.
void end_abandoned_summary_runs(sql::Pool& pool);

}  // namespace pelko::summary
