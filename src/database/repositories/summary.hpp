#pragma once
// The summary processes repository: per meeting, the state of the latest
// summary run and its result (an opaque JSON text), with a backup of the
// result that stood when the run started, so that a failed or cancelled run
// gives the user back the summary that was there before.
//
//   from        event                to           result afterwards             backup afterwards
//   no row      run started          "PENDING"    NULL                          NULL
//   any         run started          "PENDING"    unchanged                     the result as it stood
//   any         run completed        "completed"  the new result                cleared
//   any         run failed           "failed"     the backup if any, else kept  cleared
//   any         run cancelled        "cancelled"  the backup if any, else kept  cleared
//   any         user saves a result  unchanged    the user's result             the user's result while
//                                                                               "PENDING", else unchanged
//
// A user save during a run also becomes the backup: otherwise the run's
// failure or cancellation would restore the pre-run result over the user's
// edit. A run ends only while the row is still "PENDING": the three end
// operations write nothing once the row has ended (a cancel the user made is
// never overwritten by a late completion or failure), and answer false then.
// A start names its run (`run_id`); an end that names a run ends only that
// run's row, so a run that outlived a cancel never ends the run started
// after it. An end that names no run ends whichever run is pending.
// `rev` is raised by every write but never compared.
//
// Failures carry the SQL toolkit's texts; the repository's own refusals are
// its invalid-data errors. Neither read filters on `deleted_at`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/repositories/datetime.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

// A summary_processes row.
struct SummaryProcess {
  std::string meeting_id;
  std::string status;  // "PENDING", "completed", "failed", "cancelled", as stored
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> error;   // why the last run did not complete
  std::optional<std::string> result;  // the current result, JSON text
  std::optional<DateTimeUtc> start_time;
  std::optional<DateTimeUtc> end_time;
  std::int64_t chunk_count = 0;   // NULL reads as 0
  double processing_time = 0.0;   // seconds; NULL reads as 0.0
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;
  std::optional<DateTimeUtc> result_backup_timestamp;
  std::optional<std::string> run_id;  // the run that started the row last
};

class SummaryProcessesRepository {
 public:
  // Starts a run: inserts the meeting's row as "PENDING" or resets an
  // existing one to it, copying the current result into the backup (the
  // result itself stays). The invalid-data error "Parent meeting is
  // unavailable in this workspace", with nothing written, when the meeting is
  // missing, soft-deleted or its process row belongs to another workspace.
  static Status create_or_reset_process(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                        std::optional<std::string_view> run_id = std::nullopt);
  // The same on a connection, for a caller that writes more in one transaction.
  static Status create_or_reset_process(sql::Connection& conn, const AuthContext& ctx,
                                        std::string_view meeting_id,
                                        std::optional<std::string_view> run_id = std::nullopt);

  // Stores the run's result (compact JSON), its chunk count and duration and
  // clears the error and the backup. The invalid-data error "Failed to
  // serialize result: ..." when the value cannot be written (text that is not
  // UTF-8). False, with nothing written, when the meeting has no "PENDING"
  // row in the workspace (none at all, or the run was cancelled or ended).
  static Result<bool> mark_completed(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                     const nlohmann::ordered_json& result, std::int64_t chunk_count,
                                     double processing_time, std::optional<std::string_view> run_id = std::nullopt);

  // Ends a "PENDING" run as "failed" with `error`, restoring the backup when
  // there is one. False, with nothing changed, without a "PENDING" row.
  static Result<bool> mark_failed(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                  std::string_view error, std::optional<std::string_view> run_id = std::nullopt);

  // Ends a "PENDING" run as "cancelled" with the error "Generation was
  // cancelled by user", restoring the backup when there is one. False, with
  // nothing changed, without a "PENDING" row.
  static Result<bool> mark_cancelled(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                     std::optional<std::string_view> run_id = std::nullopt);

  // Ends every "PENDING" row of every workspace as "failed" with `error`,
  // restoring the backups: for the start of the application, when no run can
  // be live and a pending row is one a quit or a crash left behind. The
  // number of rows ended.
  static Result<std::int64_t> fail_abandoned_processes(sql::Pool& pool, std::string_view error);

  // Stores a result the user edited and moves the meeting's `updated_at` and
  // `rev`, in one transaction; while a run is "PENDING" the edit also becomes
  // the backup. False, with nothing written, when the meeting is missing or
  // soft-deleted, when it has no process row in the workspace, or when the
  // value cannot be written as JSON. A database failure is the error, and
  // nothing is kept.
  static Result<bool> save_meeting_summary(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                           const nlohmann::ordered_json& summary);

  // The meeting's row in the workspace, if any.
  static Result<std::optional<SummaryProcess>> get_process(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view meeting_id);

  // The same, but only while the meeting also has its transcript_chunks row
  // in the workspace (summary generation writes it right after starting a run).
  static Result<std::optional<SummaryProcess>> get_process_with_transcript(sql::Pool& pool,
                                                                           const AuthContext& ctx,
                                                                           std::string_view meeting_id);
};

}  // namespace pelko::database::repositories
