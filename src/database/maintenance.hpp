#pragma once
// Privacy maintenance: the cycle that removes what deleted rows leave behind
// (index segments, write-ahead-log frames, free pages) and proves that it did.
// The marker row of `local_privacy_maintenance` says whether a cycle is owed;
// it is cleared only after every step of a cycle succeeded, so a cycle that
// fails or is cut off is repeated in full by the next one.
//
// None of these functions takes a lock; verified deletion runs them under the
// manager's maintenance_lock so that two cycles never overlap.

#include <cstdint>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/sql/connection.hpp"
#include "platform/sql/pool.hpp"

namespace pelko::database {

// Runs one cycle when the marker says one is owed (required = 1), else only
// reads the marker. Errors: "read privacy maintenance marker: ..." or those of
// run_privacy_maintenance.
Status run_pending_privacy_maintenance(sql::Pool& pool);

// The cycle, on one pooled connection: secure-delete checks, FTS5 optimize,
// WAL truncation, VACUUM, WAL truncation, freelist check, marker cleared, WAL
// truncation (a failure of the last one sets the marker pending again).
Status run_privacy_maintenance(sql::Pool& pool);

// Switches secure deletion on for this connection and checks both controls:
// SQLite's secure_delete must read 1 and the persistent secure-delete option
// of both search indexes (evidence and substring) must be 1.
Status ensure_secure_delete(sql::Connection& conn);

// The toolkit's error under a context message naming the step that failed
// ("vacuum SQLite free pages: error returned from database: ..."); the
// SQLite codes travel with it.
Error step_error(const sql::Error& cause, std::string_view step);

// What "PRAGMA wal_checkpoint(<mode>)" reports: 1 in `busy` when a reader or
// writer kept it from finishing, the frames in the log, the frames copied.
struct CheckpointOutcome {
  std::int64_t busy = 0;
  std::int64_t log = 0;
  std::int64_t checkpointed = 0;
};
// Runs a checkpoint; `mode` is one of SQLite's words (PASSIVE, FULL,
// RESTART, TRUNCATE), never outside text.
Result<CheckpointOutcome> checkpoint_wal(sql::Connection& conn, std::string_view mode);

// In WAL mode, checkpoints and truncates the log and fails unless busy, log
// and checkpointed all read 0; in any other journal mode does nothing.
Status truncate_wal(sql::Connection& conn);

}  // namespace pelko::database
