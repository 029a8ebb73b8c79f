/*
 * Drives SQLite through the steps that erase deleted text from index segments, free pages and the
 * write-ahead log, and reads back the settings and counts that show whether they worked. The
 * pending check reads the marker row and starts a cycle, which borrows one connection and hands it
 * to the secure-delete check and the log truncation. A failed step ends the cycle under that
 * step's name, and the marker is cleared only near the end, so an earlier exit leaves it as it
 * was.
 */
#include "database/maintenance.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "database/repositories/datetime.hpp"
#include "platform/base/log.hpp"

namespace pelko::database {

namespace {

const log::Logger kLog("app_lib::database::deletion");

// Both full-text indexes hold copies of transcript text, so both must forget
// deleted text.
constexpr std::string_view kSearchIndexes[] = {"transcript_search_fts", "transcript_substring_fts"};

// Folds only A to Z, whatever the locale: "WAL" matches "wal", while texts of different length
// never match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Error step_error(const sql::Error& cause, std::string_view step) {
  return Error::wrap(cause.to_error(), std::string(step));
}

Status ensure_secure_delete(sql::Connection& conn) {
  if (auto on = conn.execute("PRAGMA secure_delete = ON"); !on) {
    return std::unexpected(step_error(on.error(), "enable SQLite secure_delete"));
  }
  // The setting is read back because success of the statement above does not prove the mode.
  // SQLite also has a FAST mode, which reads 2 and leaves traces in free pages, so only 1 passes.
  auto mode = conn.query_scalar<std::int64_t>("PRAGMA secure_delete");
  if (!mode) return std::unexpected(step_error(mode.error(), "read SQLite secure_delete"));
  if (*mode != 1) return fail("SQLite secure_delete is not enabled");

  for (const std::string_view index : kSearchIndexes) {
    // FTS5 keeps its options in a side table named after the index. The option is stored in the
    // database, so it is checked here rather than set.
    auto fts = conn.query_optional(
        fmt::format("SELECT CAST(v AS INTEGER) FROM {}_config WHERE k = 'secure-delete'", index),
        [](const sql::Row& r) { return r.get<std::int64_t>(0); });
    if (!fts) return std::unexpected(step_error(fts.error(), "read FTS5 secure-delete configuration"));
    // The outer result is the query's; an empty inner value means the option has no row, which
    // counts as off.
    if (!*fts || **fts != 1) return fail(fmt::format("FTS5 secure-delete is not enabled on {}", index));
  }
  return {};
}

Result<CheckpointOutcome> checkpoint_wal(sql::Connection& conn, std::string_view mode) {
  // A blocked checkpoint still yields a row, with busy set to 1, so callers must look at the
  // outcome and not just at success.
  return sql::lift(conn.query_one(fmt::format("PRAGMA wal_checkpoint({})", mode),
                                  [](const sql::Row& r) -> sql::Result<CheckpointOutcome> {
                          auto busy = r.get<std::int64_t>(0);
                          auto log = r.get<std::int64_t>(1);
                          auto checkpointed = r.get<std::int64_t>(2);
                          if (!busy) return std::unexpected(busy.error());
                          if (!log) return std::unexpected(log.error());
                          if (!checkpointed) return std::unexpected(checkpointed.error());
                          return CheckpointOutcome{*busy, *log, *checkpointed};
                        }));
}

Status truncate_wal(sql::Connection& conn) {
  auto mode = conn.query_scalar<std::string>("PRAGMA journal_mode");
  if (!mode) return std::unexpected(step_error(mode.error(), "read SQLite journal mode"));
  // Without a write-ahead log there is nothing to truncate, so a mode such as "delete" is a
  // success.
  if (!equals_ignoring_ascii_case(*mode, "wal")) return {};

  auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(step_error(stmt.error(), "truncate SQLite WAL"));
  // Stepped by hand so that a failure to read each column gets its own message.
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(step_error(has_row.error(), "truncate SQLite WAL"));
  if (!*has_row) return std::unexpected(step_error(sql::Error::row_not_found(), "truncate SQLite WAL"));
  const sql::Row row = stmt->row();
  auto busy = row.get<std::int64_t>(0);
  if (!busy) return std::unexpected(step_error(busy.error(), "read WAL busy result"));
  auto log = row.get<std::int64_t>(1);
  if (!log) return std::unexpected(step_error(log.error(), "read WAL frame result"));
  auto checkpointed = row.get<std::int64_t>(2);
  if (!checkpointed) return std::unexpected(step_error(checkpointed.error(), "read WAL checkpoint result"));
  // SQLite's column values last only until the reset, so the three numbers are taken out first.
  stmt->reset();
  // A completed truncation leaves an empty log and reads 0, 0, 0. If a reader holds it up and the
  // row is 1, 8, 5, the call fails with those numbers in its message.
  if (*busy != 0 || *log != 0 || *checkpointed != 0) {
    return fail(
        fmt::format("WAL truncate was incomplete (busy={}, log={}, checkpointed={})", *busy, *log, *checkpointed));
  }
  return {};
}

Status run_privacy_maintenance(sql::Pool& pool) {
  // 1. One connection carries the whole cycle, so the secure_delete switched
  // on below covers every later statement.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(step_error(conn.error(), "acquire maintenance connection"));
  sql::Connection& c = conn->get();

  // 2. to 7.
  if (auto ok = ensure_secure_delete(c); !ok) return ok;
  for (const std::string_view index : kSearchIndexes) {
    // FTS5 takes commands as an insert into a column named like the table, hence the name twice.
    // Optimize merges the index's segments into one.
    if (auto optimized = c.execute(fmt::format("INSERT INTO {0}({0}) VALUES('optimize')", index)); !optimized) {
      return std::unexpected(step_error(optimized.error(), "optimize FTS5 secure-delete segments"));
    }
  }
  // Moves the pages rewritten so far into the main file and empties the log before the rebuild.
  if (auto ok = truncate_wal(c); !ok) return ok;
  if (auto vacuumed = c.execute("VACUUM"); !vacuumed) {
    return std::unexpected(step_error(vacuumed.error(), "vacuum SQLite free pages"));
  }
  // In WAL mode VACUUM writes the rebuilt database through the log, so the log has to be emptied
  // again.
  if (auto ok = truncate_wal(c); !ok) return ok;
  auto free_pages = c.query_scalar<std::int64_t>("PRAGMA freelist_count");
  if (!free_pages) return std::unexpected(step_error(free_pages.error(), "read SQLite freelist_count"));
  if (*free_pages != 0) return fail(fmt::format("SQLite VACUUM left {} free page(s)", *free_pages));

  // 8. Done, committed on its own.
  const std::string now = repositories::format_datetime_utc(repositories::now_utc());
  // Reached only when each check above passed; a failure before this point does not touch the
  // marker.
  if (auto marked =
          c.execute("UPDATE local_privacy_maintenance SET required = 0, completed_at = ? WHERE singleton = 1", now);
      !marked) {
    return std::unexpected(step_error(marked.error(), "mark privacy maintenance complete"));
  }

  // 9. The marker update itself went through the log; truncate once more, and
  // owe another cycle when that fails.
  if (auto ok = truncate_wal(c); !ok) {
    (void)c.execute("UPDATE local_privacy_maintenance SET required = 1, completed_at = NULL WHERE singleton = 1");
    return ok;
  }
  kLog.debug("privacy maintenance cycle completed");
  return {};
}

Status run_pending_privacy_maintenance(sql::Pool& pool) {
  auto required = pool.query_scalar<std::int64_t>("SELECT required FROM local_privacy_maintenance WHERE singleton = 1");
  if (!required) return std::unexpected(step_error(required.error(), "read privacy maintenance marker"));
  if (*required != 1) return {};
  return run_privacy_maintenance(pool);
}

}  // namespace pelko::database
