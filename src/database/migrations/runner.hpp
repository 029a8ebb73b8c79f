#pragma once
// Brings a database's schema up to date. The runner keeps one bookkeeping row
// per applied migration in `_schema_migrations` and, on every run:
//
//   1. creates that table when it is missing;
//   2. refuses a database with a row whose `success` is false (a partly applied
//      migration);
//   3. refuses a database that records a version this build does not know (it
//      was migrated by a newer build; downgrade is not supported);
//   4. walks the list in ascending version order: an applied migration whose
//      stored checksum differs from the SHA-384 of this build's text is refused;
//      a missing one is applied together with its bookkeeping row in one
//      transaction, and the row's execution time (nanoseconds) is filled in
//      after the commit.
//
// A refusal or failure stops the run; migrations applied earlier in the same
// run stay applied. Running again on an up-to-date database changes nothing.
//
// Errors: refusals carry ErrorKind::InvalidData and the texts
//   "migration {} is partially applied; fix and remove row from `_schema_migrations` table"
//   "migration {} was previously applied but is missing in the resolved migrations"
//   "migration {} was previously applied but has been modified"
// A failure while applying a migration reads, in long form,
//   "while executing migration {}: error returned from database: ..."
// (kind Database). A failure to create or read the bookkeeping table is the
// database error itself.
//
// The runner must have the connection to itself: it is called once per open,
// before the connection pool is shared, and must not be called inside an open
// transaction.

#include <cstdint>
#include <span>
#include <vector>

#include "database/migrations/migration.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/connection.hpp"
#include "platform/sql/pool.hpp"

namespace pelko::database::migrations {

inline constexpr std::string_view kBookkeepingTable = "_schema_migrations";

struct Report {
  // Versions applied by this run, ascending; empty when the schema was current.
  std::vector<std::int64_t> applied;
};

// Applies all_migrations().
Result<Report> run_migrations(sql::Connection& conn);

// The same on one connection taken from the pool for the whole run.
Result<Report> run_migrations(sql::Pool& pool);

// Applies `list` in place of this build's migrations (it is sorted by version
// first; a version listed twice is refused). Tests use it to stop after a prefix
// or to inject a broken migration.
Result<Report> run_migrations(sql::Connection& conn, std::span<const Migration> list);

}  // namespace pelko::database::migrations
