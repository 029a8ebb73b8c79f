/*
 * Keeps one summary_processes row per meeting and moves it between PENDING and the completed,
 * failed and cancelled states. A start copies the current result into result_backup; completion
 * drops that copy, while failure, cancellation and the sweep for abandoned runs put it back. The
 * statements that end a run match only PENDING rows, so the number of changed rows tells whether
 * there was still a run to end. A run id, when given, also ties the ending to the run that was
 * started with it. User edits take a separate path that updates the process row and the meeting in
 * one transaction.
 */
#include "database/repositories/summary.hpp"

#include <fmt/format.h>

#include "database/repositories/conventions.hpp"
#include "database/repositories/row_read.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::database::repositories {

namespace {

// Built on first use, so it does not depend on the order in which static objects of different
// source files are initialised.
const log::Logger& logger() {
  static const log::Logger log = repository_logger("summary");
  return log;
}

// Columns are found by name, which lets the same mapper serve both SELECT * and the p.* of the
// join. The reads share one status that is checked once at the end, and a failure discards the
// partly filled record.
sql::Result<SummaryProcess> map_process(const sql::Row& row) {
  SummaryProcess p;
  sql::Status ok;
  std::optional<std::int64_t> chunk_count;
  std::optional<double> processing_time;
  read_column(row, "meeting_id", p.meeting_id, ok);
  read_column(row, "status", p.status, ok);
  read_column(row, "created_at", p.created_at, ok);
  read_column(row, "updated_at", p.updated_at, ok);
  read_column(row, "error", p.error, ok);
  read_column(row, "result", p.result, ok);
  read_column(row, "start_time", p.start_time, ok);
  read_column(row, "end_time", p.end_time, ok);
  read_column(row, "chunk_count", chunk_count, ok);
  read_column(row, "processing_time", processing_time, ok);
  read_column(row, "metadata", p.metadata, ok);
  read_column(row, "result_backup", p.result_backup, ok);
  read_column(row, "result_backup_timestamp", p.result_backup_timestamp, ok);
  read_column(row, "run_id", p.run_id, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // The insert that starts a process leaves both columns out, so they are read as optionals and
  // NULL becomes 0. A caller therefore cannot tell a stored 0 from a value that was never set.
  p.chunk_count = chunk_count.value_or(0);
  p.processing_time = processing_time.value_or(0.0);
  return p;
}

}  // namespace

// Borrows a pooled connection for the length of the call and passes it to the overload below. Code
// that already holds a connection calls that overload directly, so the start can be part of its
// own transaction.
Status SummaryProcessesRepository::create_or_reset_process(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view meeting_id,
                                                           std::optional<std::string_view> run_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().to_error());
  return create_or_reset_process(conn->get(), ctx, meeting_id, run_id);
}

// A single upsert covers both cases: a first start inserts a row with rev 1, a later one resets
// the existing row and raises rev. With result A stored, a start leaves A in both result and
// result_backup, and a second start while still PENDING does the same, so A survives repeated
// restarts. The new run_id replaces the old one, which shuts out an earlier run that ends with its
// own id. The end_time, chunk_count and processing_time of the previous run stay until a later
// update overwrites them.
Status SummaryProcessesRepository::create_or_reset_process(sql::Connection& conn, const AuthContext& ctx,
                                                           std::string_view meeting_id,
                                                           std::optional<std::string_view> run_id) {
  logger().info("Creating or resetting summary process for meeting_id: {}", meeting_id);
  const std::string now = format_datetime_utc(now_utc());
  // The insert is guarded by the active-meeting check and the update branch
  // by the workspace, so a refused start changes no row. The reset keeps the
  // result on show and copies it into the backup.
  auto changed = conn.execute(
      "INSERT INTO summary_processes (meeting_id, workspace_id, status, created_at, updated_at, updated_by, rev, "
      "start_time, result, error, run_id)\n"
      "SELECT ?, ?, 'PENDING', ?, ?, ?, 1, ?, NULL, NULL, ?\n"
      "WHERE EXISTS (\n"
      "SELECT 1\n"
      "FROM meetings\n"
      "WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL\n"
      ")\n"
      "ON CONFLICT(meeting_id) DO UPDATE SET\n"
      "status = 'PENDING',\n"
      "updated_at = excluded.updated_at,\n"
      "updated_by = excluded.updated_by,\n"
      "rev = rev + 1,\n"
      "start_time = excluded.start_time,\n"
      "result_backup = result,\n"
      "result_backup_timestamp = excluded.updated_at,\n"
      "result = result,\n"
      "error = NULL,\n"
      "run_id = excluded.run_id\n"
      "WHERE workspace_id = excluded.workspace_id",
      meeting_id, ctx.tenant_id, now, now, ctx.user_id, now, run_id, meeting_id, ctx.tenant_id);
  if (!changed) return std::unexpected(changed.error().to_error());
  // No changed row means either that the guarded SELECT found no active meeting in this workspace,
  // or that the existing process row belongs to another workspace and the update's WHERE rejected
  // it. Both give the same error.
  if (*changed == 0) return std::unexpected(sql::Error::protocol("Parent meeting is unavailable in this workspace").to_error());
  logger().info("Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return {};
}

// Without a run_id any PENDING run of the meeting is completed; with one, it must equal the stored
// id. For example, if r1 is started and then replaced by r2, r1 finishing late changes no row and
// gets false, while r2 stays PENDING. The id is bound twice, once for the NULL test and once for
// the comparison.
Result<bool> SummaryProcessesRepository::mark_completed(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view meeting_id,
                                                       const nlohmann::ordered_json& result,
                                                       std::int64_t chunk_count, double processing_time,
                                                       std::optional<std::string_view> run_id) {
  // Serialised before any SQL runs, so a failure here leaves the row PENDING with its backup
  // intact, still open to mark_failed.
  auto text = strict_json::dump(result);
  if (!text) return std::unexpected(sql::Error::protocol(fmt::format("Failed to serialize result: {}", text.error().message())).to_error());
  const std::string now = format_datetime_utc(now_utc());
  auto changed = pool.execute(
      "UPDATE summary_processes SET status = 'completed', result = ?, updated_at = ?, updated_by = ?, rev = rev + 1, "
      "end_time = ?, chunk_count = ?, processing_time = ?, error = NULL, result_backup = NULL, "
      "result_backup_timestamp = NULL WHERE meeting_id = ? AND workspace_id = ? AND status = 'PENDING' "
      "AND (? IS NULL OR run_id = ?)",
      *text, now, ctx.user_id, now, chunk_count, processing_time, meeting_id, ctx.tenant_id, run_id, run_id);
  if (!changed) return std::unexpected(changed.error().to_error());
  // Not an error: the run may have been cancelled, failed or restarted under another id in the
  // meantime. The result passed in is then not stored.
  if (*changed == 0) {
    logger().warn("Summary completed but no pending summary process to store it for meeting_id: {}", meeting_id);
    return false;
  }
  logger().info("Summary completed and backup cleared for meeting_id: {}", meeting_id);
  return true;
}

// Ends the run and restores the backup in one UPDATE. SQL evaluates the right-hand sides against
// the old row, so COALESCE still sees result_backup although the same statement clears it. With
// backup A the result becomes A; on a first run without a backup the result keeps its present
// value, NULL if nothing was saved.
Result<bool> SummaryProcessesRepository::mark_failed(sql::Pool& pool, const AuthContext& ctx,
                                                    std::string_view meeting_id, std::string_view error,
                                                    std::optional<std::string_view> run_id) {
  const std::string now = format_datetime_utc(now_utc());
  auto changed = pool.execute(
      "UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, updated_by = ?, rev = rev + 1, "
      "end_time = ?, result = COALESCE(result_backup, result), result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ? AND workspace_id = ? AND status = 'PENDING' AND (? IS NULL OR run_id = ?)",
      error, now, ctx.user_id, now, meeting_id, ctx.tenant_id, run_id, run_id);
  if (!changed) return std::unexpected(changed.error().to_error());
  if (*changed == 0) {
    logger().info("Summary generation failed; no pending summary process for meeting_id: {}", meeting_id);
    return false;
  }
  logger().info("Summary generation failed and backup restored for meeting_id: {}", meeting_id);
  return true;
}

// Restores the backup as mark_failed does, but with a fixed error text. Cancellation and
// completion can race: both require PENDING, so whichever update runs first wins and the other
// returns false.
Result<bool> SummaryProcessesRepository::mark_cancelled(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view meeting_id,
                                                       std::optional<std::string_view> run_id) {
  const std::string now = format_datetime_utc(now_utc());
  auto changed = pool.execute(
      "UPDATE summary_processes SET status = 'cancelled', updated_at = ?, updated_by = ?, rev = rev + 1, "
      "end_time = ?, error = 'Generation was cancelled by user', result = COALESCE(result_backup, result), "
      "result_backup = NULL, result_backup_timestamp = NULL WHERE meeting_id = ? AND workspace_id = ? "
      "AND status = 'PENDING' AND (? IS NULL OR run_id = ?)",
      now, ctx.user_id, now, meeting_id, ctx.tenant_id, run_id, run_id);
  if (!changed) return std::unexpected(changed.error().to_error());
  if (*changed == 0) {
    logger().info("Summary cancelled; no pending summary process for meeting_id: {}", meeting_id);
    return false;
  }
  logger().info("Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return true;
}

// Returns false when nothing was stored and the rollback succeeded; database failures come back as
// errors. A summary that cannot be serialised is also reported as false, unlike in mark_completed,
// where it is an error.
Result<bool> SummaryProcessesRepository::save_meeting_summary(sql::Pool& pool, const AuthContext& ctx,
                                                              std::string_view meeting_id,
                                                              const nlohmann::ordered_json& summary) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error().to_error());
  // Shared exit for the refusals below. False promises that the transaction was undone, so a
  // rollback that fails is returned as an error instead.
  auto give_up = [&tx]() -> Result<bool> {
    if (auto rolled_back = tx->rollback(); !rolled_back) return std::unexpected(rolled_back.error().to_error());
    return false;
  };

  auto active = meeting_is_active(**tx, ctx, meeting_id);
  if (!active) return std::unexpected(active.error().to_error());
  if (!*active) {
    logger().info("Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
    return give_up();
  }

  auto text = strict_json::dump(summary);
  if (!text) {
    logger().error("Can't convert the json to string for saving to Database");
    return give_up();
  }

  // One time value serves the process row, its backup timestamp and the meeting, so the three
  // agree for the same edit.
  const std::string now = format_datetime_utc(now_utc());
  // While a run is under way the user's edit is also the backup, so that the
  // run's failure or cancellation restores the edit, not the pre-run result.
  auto saved = (*tx)->execute(
      "UPDATE summary_processes SET result = ?, "
      "result_backup = CASE WHEN status = 'PENDING' THEN ? ELSE result_backup END, "
      "result_backup_timestamp = CASE WHEN status = 'PENDING' THEN ? ELSE result_backup_timestamp END, "
      "updated_at = ?, updated_by = ?, rev = rev + 1 WHERE meeting_id = ? AND workspace_id = ?",
      *text, *text, now, now, ctx.user_id, meeting_id, ctx.tenant_id);
  if (!saved) return std::unexpected(saved.error().to_error());
  if (*saved == 0) {
    // Nothing would hold the edit: reporting success would lose it silently.
    logger().info("Attempted to save summary without a summary process for meeting_id: {}", meeting_id);
    return give_up();
  }

  // A user's edit of the summary counts as a change to the meeting, so its rev and author move
  // too. Sharing the transaction keeps the meeting from being stamped without the summary being
  // saved, or the reverse.
  auto touched = (*tx)->execute(
      "UPDATE meetings SET updated_at = ?, updated_by = ?, rev = rev + 1 WHERE id = ? AND workspace_id = ?", now,
      ctx.user_id, meeting_id, ctx.tenant_id);
  if (!touched) return std::unexpected(touched.error().to_error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().to_error());
  logger().info("Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return true;
}

// Has no workspace or run filter and ends each PENDING row in the table, so it must run only while
// no generation is active. A live run caught by it would find its row no longer PENDING and get
// false from mark_completed. There is no user context here, so updated_by keeps its earlier value.
Result<std::int64_t> SummaryProcessesRepository::fail_abandoned_processes(sql::Pool& pool,
                                                                          std::string_view error) {
  const std::string now = format_datetime_utc(now_utc());
  auto changed = pool.execute(
      "UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, rev = rev + 1, end_time = ?, "
      "result = COALESCE(result_backup, result), result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE status = 'PENDING'",
      error, now, now);
  if (!changed) return std::unexpected(changed.error().to_error());
  // Finding nothing to end is the normal case and stays out of the log.
  if (*changed > 0) logger().info("Ended {} summary processes that no run was left to finish", *changed);
  return static_cast<std::int64_t>(*changed);
}

// None covers both a meeting without a process and one whose process belongs to another workspace.
// The meeting's deletion mark is not checked here.
Result<std::optional<SummaryProcess>> SummaryProcessesRepository::get_process(sql::Pool& pool,
                                                                              const AuthContext& ctx,
                                                                              std::string_view meeting_id) {
  return sql::lift(pool.query_optional("SELECT * FROM summary_processes WHERE meeting_id = ? AND workspace_id = ?",
                                       map_process, meeting_id, ctx.tenant_id));
}

// The inner join makes this none unless the meeting also has a transcript_chunks row in the same
// workspace. Selecting p.* keeps columns of the same name in transcript_chunks out of the mapper's
// lookup by name.
Result<std::optional<SummaryProcess>> SummaryProcessesRepository::get_process_with_transcript(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) {
  return sql::lift(pool.query_optional(
      "SELECT p.* FROM summary_processes p JOIN transcript_chunks t ON p.meeting_id = t.meeting_id "
      "WHERE p.meeting_id = ? AND p.workspace_id = ? AND t.workspace_id = ?",
      map_process, meeting_id, ctx.tenant_id, ctx.tenant_id));
}

}  // namespace pelko::database::repositories
