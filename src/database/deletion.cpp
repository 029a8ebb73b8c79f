#include "database/deletion.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "database/maintenance.hpp"
#include "database/repositories/blank.hpp"
#include "platform/base/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::deletion");

// The tables that hold a meeting's rows, in the order they are emptied; the
// meetings row goes last.
constexpr std::string_view kChildDeletes[] = {
    "DELETE FROM action_items WHERE meeting_id = ? AND workspace_id = ?",
    "DELETE FROM summaries WHERE meeting_id = ? AND workspace_id = ?",
    "DELETE FROM meeting_notes WHERE meeting_id = ? AND workspace_id = ?",
    "DELETE FROM transcript_chunks WHERE meeting_id = ? AND workspace_id = ?",
    "DELETE FROM summary_processes WHERE meeting_id = ? AND workspace_id = ?",
    // The transcript delete trigger removes the segments' search documents.
    "DELETE FROM transcripts WHERE meeting_id = ? AND workspace_id = ?",
    "DELETE FROM correction_events WHERE meeting_id = ? AND workspace_id = ?",
    "DELETE FROM speaker_turns WHERE meeting_id = ? AND workspace_id = ?",
};
// The meeting delete trigger removes any search documents left for it.
constexpr std::string_view kMeetingDelete = "DELETE FROM meetings WHERE id = ? AND workspace_id = ?";
// A privacy maintenance cycle is owed until one has run.
constexpr std::string_view kOweMaintenance =
    "UPDATE local_privacy_maintenance SET required = 1, completed_at = NULL WHERE singleton = 1";

// The meeting's recording folder, or nothing when the workspace has no meeting
// with this id. Soft-deleted meetings are found too.
Result<std::optional<std::optional<std::string>>> find_meeting_folder(sql::Pool& pool, const AuthContext& ctx,
                                                                      std::string_view meeting_id) {
  if (repositories::is_blank(meeting_id)) {
    return std::unexpected(sql::Error::protocol("meeting_id cannot be empty").to_error());
  }
  auto row = pool.query_optional(
      "SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ? AND workspace_id = ?",
      [](const sql::Row& r) { return r.get<std::optional<std::string>>("folder_path"); }, meeting_id, ctx.tenant_id);
  if (!row) return std::unexpected(row.error().to_error());
  return *row;
}

// Runs the clean-up of the recording folder on the runtime's blocking pool
// when there is one, and waits for it.
Result<RecordingFolderReport> clean_recording_folder(const RecordingFolderRemover& remove_folder, const fs::path& folder,
                                                     const AuthContext& ctx, const DeletionOptions& options) {
  if (!remove_folder) return fail("no recording folder remover was given");
  auto work = [&remove_folder, folder, ctx]() { return remove_folder(folder, ctx); };
  try {
    if (options.runtime == nullptr) return work();
    return options.runtime->spawn_blocking(std::move(work)).get();
  } catch (const std::exception& e) {
    return fail(fmt::format("recording cleanup task failed: {}", e.what()));
  } catch (...) {
    return fail("recording cleanup task failed: unknown failure");
  }
}

enum class RowsOutcome { Deleted, Absent };

// Step 5: every row of the meeting and the pending marker in one transaction,
// on a connection that is closed afterwards because foreign-key cascades are
// switched off on it.
Result<RowsOutcome> delete_rows(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(step_error(conn.error(), "acquire deletion connection"));
  conn->close_on_release();
  sql::Connection& c = conn->get();

  if (auto ok = ensure_secure_delete(c); !ok) return std::unexpected(ok.error());
  if (auto off = c.execute("PRAGMA foreign_keys = OFF"); !off) {
    return std::unexpected(step_error(off.error(), "disable foreign-key cascades on disposable deletion connection"));
  }
  auto fk = c.query_scalar<std::int64_t>("PRAGMA foreign_keys");
  if (!fk) return std::unexpected(step_error(fk.error(), "verify disposable deletion connection foreign-key mode"));
  if (*fk != 0) return fail("foreign-key cascades remain enabled on deletion connection");

  // Immediate, so that the existence test and the deletes see one snapshot
  // that no other writer can overtake.
  auto tx = c.begin_immediate();
  if (!tx) return std::unexpected(step_error(tx.error(), "begin meeting deletion"));

  constexpr std::string_view kDeleteStep = "delete tenant-scoped meeting records";
  auto exists = c.query_optional(
      "SELECT 1 FROM meetings WHERE id = ? AND workspace_id = ?",
      [](const sql::Row& r) { return r.get<std::int64_t>(0); }, meeting_id, ctx.tenant_id);
  if (!exists) return std::unexpected(step_error(exists.error(), kDeleteStep));

  bool deleted = false;
  if (*exists) {
    for (std::string_view statement : kChildDeletes) {
      if (auto done = c.execute(statement, meeting_id, ctx.tenant_id); !done) {
        return std::unexpected(step_error(done.error(), kDeleteStep));
      }
    }
    auto meeting_rows = c.execute(kMeetingDelete, meeting_id, ctx.tenant_id);
    if (!meeting_rows) return std::unexpected(step_error(meeting_rows.error(), kDeleteStep));
    deleted = *meeting_rows > 0;
  }

  if (!deleted) {
    if (auto undone = tx->rollback(); !undone) {
      return std::unexpected(step_error(undone.error(), "rollback absent meeting deletion"));
    }
    return RowsOutcome::Absent;
  }
  if (auto marked = c.execute(kOweMaintenance); !marked) {
    return std::unexpected(step_error(marked.error(), "mark privacy maintenance pending"));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(step_error(committed.error(), "commit meeting deletion"));
  }
  return RowsOutcome::Deleted;
}

}  // namespace

Result<MeetingDeletionOutcome> delete_meeting_data(const RecordingFolderRemover& remove_folder, DatabaseManager& manager,
                                                   const AuthContext& context, std::string_view meeting_id,
                                                   const DeletionOptions& options) {
  // 1. One deletion at a time, maintenance included.
  std::lock_guard lock(*manager.maintenance_lock());
  kLog.debug("verified meeting deletion started");
  sql::Pool& pool = *manager.pool();

  // 2. A cycle still owed by an earlier deletion or start comes first.
  if (auto owed = run_pending_privacy_maintenance(pool); !owed) return std::unexpected(owed.error());

  // 3.
  auto folder = find_meeting_folder(pool, context, meeting_id);
  if (!folder) return std::unexpected(folder.error());
  MeetingDeletionOutcome outcome;
  if (!*folder) {
    kLog.debug("verified meeting deletion finished: already absent");
    return outcome;
  }

  // 4. Recording files before any row.
  const std::optional<std::string>& folder_path = **folder;
  if (folder_path && !repositories::is_blank(*folder_path)) {
    auto shared = pool.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM meetings WHERE workspace_id = ? AND folder_path = ? AND deleted_at IS NULL "
        "AND id <> ?)",
        context.tenant_id, *folder_path, meeting_id);
    if (!shared) return std::unexpected(step_error(shared.error(), "check for a shared recording folder"));
    if (*shared == 1)
      return fail("recording folder is referenced by another meeting; managed artifacts were not deleted");

    // The database must take the deletion before any file goes: one that
    // refuses writes (opened read-only, a full disk) would keep the meeting
    // and lose its recording. The maintenance cycle the deletion owes is
    // written first, and fails as the rows' deletion would; when the files
    // then cannot be removed, the cycle is still owed and runs at the next
    // deletion or start.
    if (auto owed = pool.execute(kOweMaintenance); !owed)
      return std::unexpected(step_error(owed.error(), "mark privacy maintenance pending"));

    auto report = clean_recording_folder(remove_folder, fs::path(*folder_path), context, options);
    if (!report) return std::unexpected(report.error());
    outcome.report = *report;
  }

  // 5.
  auto rows = delete_rows(pool, context, meeting_id);
  if (!rows) return std::unexpected(rows.error());
  if (*rows == RowsOutcome::Absent) {
    kLog.debug("verified meeting deletion finished: already absent");
    return outcome;
  }

  // 6. Compaction; the cycle clears the marker the deletion set.
  if (auto maintained = run_privacy_maintenance(pool); !maintained) return std::unexpected(maintained.error());
  outcome.kind = MeetingDeletionOutcome::Kind::Deleted;
  kLog.debug("verified meeting deletion finished: deleted");
  return outcome;
}

nlohmann::json meeting_deletion_reply(const MeetingDeletionOutcome& outcome) {
  return nlohmann::json{
      {"status", "success"},
      // A retry after a deletion that went through (its clean-up failed, or
      // its reply was lost) must succeed, so an id with nothing behind it is
      // a success too; its message does not claim a deletion.
      {"message", outcome.already_absent() ? "No meeting with this id was found: nothing was deleted"
                                           : "Pelko-managed local meeting data deleted successfully"},
      {"already_absent", outcome.already_absent()},
      {"managed_files_removed", outcome.report.managed_files_removed},
      {"retained_user_entries", outcome.report.retained_user_entries},
      {"scope", "sqlite_fts_wal_and_pelko_managed_recording_artifacts"},
      {"storage_limitations",
       "SSD wear-leveling, copy-on-write snapshots, backups, exports, and other external copies are outside "
       "application-controlled deletion."},
  };
}

std::string meeting_deletion_completed_log(const MeetingDeletionOutcome& outcome) {
  return fmt::format(
      "Verified local meeting deletion completed (already_absent={}, managed_files_removed={}, "
      "retained_user_entries={})",
      outcome.already_absent(), outcome.report.managed_files_removed, outcome.report.retained_user_entries);
}

}  // namespace pelko::database
