#include "summary/service/run.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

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
sql::Result<bool> write_end(std::string_view what, std::string_view meeting_id,
                            const std::function<sql::Result<bool>()>& write) {
  auto written = write();
  for (int attempt = 2; !written && attempt <= kEndWriteAttempts; ++attempt) {
    kLog.warn("Writing the {} state for meeting_id {} failed (attempt {} of {}): {}", what,
              log::untrusted(meeting_id), attempt - 1, kEndWriteAttempts, written.error().text());
    std::this_thread::sleep_for(kEndWriteRetryPause * (attempt - 1));
    written = write();
  }
  return written;
}

std::expected<SummaryOutcome, std::string> generate(const SummaryGeneration& generation,
                                                    const SummaryRunInputs& inputs, std::stop_token cancelled,
                                                    sql::Pool& pool, const AuthContext& ctx) {
  if (!generation) return std::unexpected(std::string(kGenerationUnavailable));
  try {
    return generation(inputs, std::move(cancelled), pool, ctx);
  } catch (const std::exception& e) {
    return std::unexpected("Summary generation stopped unexpectedly: " + std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("Summary generation stopped unexpectedly"));
  }
}

void run(const std::shared_ptr<sql::Pool>& pool, const AuthContext& ctx, const SummaryRunInputs& inputs,
         const SummaryGeneration& generation, const std::stop_source& own) {
  const std::string& id = inputs.meeting_id;
  const auto started = std::chrono::steady_clock::now();
  kLog.info("Starting background processing for meeting_id: {}", log::untrusted(id));
  auto outcome = generate(generation, inputs, own.get_token(), *pool, ctx);
  unregister_cancellation_token(id, own);

  if (own.stop_requested()) {
    auto marked = write_end("cancelled", id, [&] { return SummaryProcessesRepository::mark_cancelled(*pool, ctx, id); });
    if (!marked) {
      kLog.error("Failed to update DB status to cancelled for {}: {}", log::untrusted(id), marked.error().text());
    }
    kLog.info("Summary generation cancelled for meeting_id: {}", log::untrusted(id));
    return;
  }
  if (!outcome) {
    mark_summary_failed(*pool, ctx, id, outcome.error());
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto stored = write_end("completed", id, [&] {
    return SummaryProcessesRepository::mark_completed(*pool, ctx, id, outcome->result, outcome->chunk_count, seconds);
  });
  if (!stored) {
    kLog.error("Failed to save completed process for {}: {}", log::untrusted(id), stored.error().text());
    mark_summary_failed(*pool, ctx, id, "Failed to save summary: " + stored.error().text());
  } else if (!*stored) {
    kLog.info("Summary result not stored: the process of meeting_id {} is no longer pending", log::untrusted(id));
  } else {
    kLog.info("Summary saved successfully for meeting_id: {}", log::untrusted(id));
  }
}

}  // namespace

void InstalledSummaryGeneration::install(SummaryGeneration generation) {
  std::lock_guard lock(mu_);
  generation_ = std::move(generation);
}

SummaryGeneration InstalledSummaryGeneration::get() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void start_summary_run(std::shared_ptr<sql::Pool> pool, AuthContext ctx, SummaryRunInputs inputs,
                       SummaryGeneration generation, const SpawnTask& spawn) {
  std::stop_source own = register_cancellation_token(inputs.meeting_id);
  spawn([pool = std::move(pool), ctx = std::move(ctx), inputs = std::move(inputs),
         generation = std::move(generation), own]() { run(pool, ctx, inputs, generation, own); });
}

void mark_summary_failed(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                         std::string_view error) {
  kLog.error("Processing failed for meeting_id {}: {}", log::untrusted(meeting_id), log::untrusted(error));
  auto marked = write_end("failed", meeting_id,
                          [&] { return SummaryProcessesRepository::mark_failed(pool, ctx, meeting_id, error); });
  if (!marked) {
    kLog.error("Failed to update DB status to failed for {}: {}", log::untrusted(meeting_id), marked.error().text());
  }
}

}  // namespace pelko::summary
