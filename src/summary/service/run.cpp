/*
 * Carries a summary run from its spawned task to the final write of its process row. The task
 * calls run_to_end, which gets the outcome from generate_within while a watchdog thread measures
 * the time limit, then removes the registry entry and chooses the end to write. A cancel and the
 * watchdog fire the same stop source, so a separate `timed_out` flag tells them apart. Each end of
 * a run goes through write_end for its retries and carries the run's id.
 */
#include "summary/service/run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "database/repositories/summary.hpp"
#include "platform/base/log.hpp"
#include "summary/service/cancellation.hpp"

namespace pelko::summary {
namespace {

using database::repositories::SummaryProcessesRepository;

const log::Logger kLog("app_lib::summary::service");

// Writes one end of the process row, trying a failing write again after a
// short pause, at most kEndWriteAttempts times in all: a busy or briefly
// failing database must not leave the row "PENDING".
Result<bool> write_end(std::string_view what, std::string_view meeting_id,
                       const std::function<Result<bool>()>& write) {
  // Only an error is tried again; a Result holding false was a working write that found no row to
  // end, so it is returned as it is. The pauses are 100 ms and then 200 ms, spent on the calling
  // thread.
  auto written = write();
  for (int attempt = 2; !written && attempt <= kEndWriteAttempts; ++attempt) {
    kLog.warn("Writing the {} state for meeting_id {} failed (attempt {} of {}): {}", what,
              log::untrusted(meeting_id), attempt - 1, kEndWriteAttempts, written.error().message());
    std::this_thread::sleep_for(kEndWriteRetryPause * (attempt - 1));
    written = write();
  }
  return written;
}

Result<SummaryOutcome> generate(const SummaryGeneration& generation, const SummaryRunInputs& inputs,
                                std::stop_token cancelled, sql::Pool& pool, const AuthContext& ctx) {
  if (!generation) return fail(std::string(kGenerationUnavailable));
  // An exception leaving here would skip the unregister and the row write in run_to_end, so it
  // becomes an ordinary failure.
  try {
    return generation(inputs, std::move(cancelled), pool, ctx);
  } catch (const std::exception& e) {
    return fail("Summary generation stopped unexpectedly: " + std::string(e.what()));
  } catch (...) {
    return fail(std::string("Summary generation stopped unexpectedly"));
  }
}

// Runs the generation under the run's time limit. When the limit passes
// first, the process ends "failed" at once (a provider that keeps sending a
// reply it started is read to its end, so the generation may return later),
// and the run is cancelled, which tells the generation to stop and lets the
// meeting's next start through. True in `timed_out` then.
Result<SummaryOutcome> generate_within(const SummaryGeneration& generation, const SummaryRunInputs& inputs,
                                       RegisteredRun run, std::chrono::milliseconds limit, sql::Pool& pool,
                                       const AuthContext& ctx, bool& timed_out) {
  std::atomic<bool> limit_passed = false;
  std::jthread watchdog([&](std::stop_token finished) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so wait_for returns false both when the limit passes and
    // when the generation finishes; the stop check tells them apart. If both happen together, the
    // finished generation wins.
    if (cv.wait_for(lock, finished, limit, [] { return false; }) || finished.stop_requested()) return;
    limit_passed = true;
    kLog.warn("Summary generation for meeting_id {} passed its time limit", log::untrusted(inputs.meeting_id));
    // The row is ended before the source fires, because firing it lets the meeting's next start
    // through. The run id keeps this write off a later run's row.
    mark_summary_failed(pool, ctx, inputs.meeting_id, summary_run_too_long(limit), run.id);
    run.cancel.request_stop();
  });
  auto outcome = generate(generation, inputs, run.cancel.get_token(), pool, ctx);
  watchdog.request_stop();
  // The join makes the flag final: a watchdog already past its check completes its failed write,
  // retries included, before the caller decides whether to write an end.
  watchdog.join();
  timed_out = limit_passed;
  return outcome;
}

void run_to_end(const std::shared_ptr<sql::Pool>& pool, const AuthContext& ctx, const SummaryRunInputs& inputs,
                const SummaryGeneration& generation, SummaryRuns& runs, const RegisteredRun& own,
                std::chrono::milliseconds limit) {
  const std::string& id = inputs.meeting_id;
  const auto started = std::chrono::steady_clock::now();
  kLog.info("Starting background processing for meeting_id: {}", log::untrusted(id));
  bool timed_out = false;
  auto outcome = generate_within(generation, inputs, own, limit, *pool, ctx, timed_out);
  runs.unregister(id, own);

  // This has to come before the cancel test, since the watchdog fired the same source and the run
  // would otherwise be handled as cancelled.
  if (timed_out) return;  // the process was ended when the limit passed
  // Tested before the outcome, so a result that arrives after a cancel is dropped and an error the
  // cancel caused is not stored as a failure.
  if (own.cancel.stop_requested()) {
    auto marked = write_end("cancelled", id,
                            [&] { return SummaryProcessesRepository::mark_cancelled(*pool, ctx, id, own.id); });
    if (!marked) {
      kLog.error("Failed to update DB status to cancelled for {}: {}", log::untrusted(id), marked.error().message());
    }
    kLog.info("Summary generation cancelled for meeting_id: {}", log::untrusted(id));
    return;
  }
  if (!outcome) {
    mark_summary_failed(*pool, ctx, id, outcome.error().message(), own.id);
    return;
  }
  // Taken before the write, so database retries do not count towards the stored time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto stored = write_end("completed", id, [&] {
    return SummaryProcessesRepository::mark_completed(*pool, ctx, id, outcome->result, outcome->chunk_count, seconds,
                                                      own.id);
  });
  // An error here means the last retry failed, and only then is the row ended as failed, with a
  // fresh round of attempts. False means the row had already moved on, and it is left alone.
  if (!stored) {
    kLog.error("Failed to save completed process for {}: {}", log::untrusted(id), stored.error().message());
    mark_summary_failed(*pool, ctx, id, "Failed to save summary: " + stored.error().message(), own.id);
  } else if (!*stored) {
    kLog.info("Summary result not stored: the process of meeting_id {} is no longer this run's pending one",
              log::untrusted(id));
  } else {
    kLog.info("Summary saved successfully for meeting_id: {}", log::untrusted(id));
  }
}

}  // namespace

void InstalledSummaryGeneration::install(SummaryGeneration generation) {
  std::lock_guard lock(mu_);
  generation_ = std::move(generation);
}

// Returns a copy, so a caller can run it without holding the lock while install replaces the
// stored one.
SummaryGeneration InstalledSummaryGeneration::get() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::string summary_run_too_long(std::chrono::milliseconds limit) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  std::string span;
  // The larger unit is used when it divides the limit exactly: 600000 ms gives "10 minutes", 90000
  // ms "90 seconds" and 1500 ms "1500 ms". The lower bound sends zero to the next branch, as "0
  // seconds".
  if (limit >= minutes(1) && limit % minutes(1) == limit.zero()) {
    const auto n = std::chrono::duration_cast<minutes>(limit).count();
    span = fmt::format("{} minute{}", n, n == 1 ? "" : "s");
  } else if (limit % seconds(1) == limit.zero()) {
    const auto n = std::chrono::duration_cast<seconds>(limit).count();
    span = fmt::format("{} second{}", n, n == 1 ? "" : "s");
  } else {
    span = fmt::format("{} ms", limit.count());
  }
  return fmt::format("Summary generation did not finish within {} and was stopped", span);
}

void start_summary_run(std::shared_ptr<sql::Pool> pool, AuthContext ctx, SummaryRunInputs inputs,
                       SummaryGeneration generation, const SpawnTask& spawn, std::shared_ptr<SummaryRuns> runs,
                       RegisteredRun run, std::chrono::milliseconds time_limit) {
  // The closure owns its values because the task may run after the caller has returned; the shared
  // pointers keep the pool and the registry alive for it.
  spawn([pool = std::move(pool), ctx = std::move(ctx), inputs = std::move(inputs),
         generation = std::move(generation), runs = std::move(runs), run = std::move(run),
         time_limit]() { run_to_end(pool, ctx, inputs, generation, *runs, run, time_limit); });
}

void mark_summary_failed(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                         std::string_view error, std::optional<std::string_view> run_id) {
  kLog.error("Processing failed for meeting_id {}: {}", log::untrusted(meeting_id), log::untrusted(error));
  auto marked = write_end("failed", meeting_id, [&] {
    return SummaryProcessesRepository::mark_failed(pool, ctx, meeting_id, error, run_id);
  });
  if (!marked) {
    kLog.error("Failed to update DB status to failed for {}: {}", log::untrusted(meeting_id), marked.error().message());
  }
}

void end_abandoned_summary_runs(sql::Pool& pool) {
  // Tried once, without write_end; the answer is the number of rows ended, and zero is not logged.
  auto ended = SummaryProcessesRepository::fail_abandoned_processes(pool, kSummaryRunInterrupted);
  if (!ended) {
    kLog.error("Failed to end the summary runs a previous session left pending: {}", ended.error().message());
  } else if (*ended > 0) {
    kLog.warn("Ended {} summary runs that a previous session left pending", *ended);
  }
}

}  // namespace pelko::summary
