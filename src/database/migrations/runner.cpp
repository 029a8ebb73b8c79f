/*
 * Compares the migrations recorded in a database with a sorted list and applies the ones that are
 * not recorded. run_migrations() first rules out duplicate versions, an open transaction,
 * unfinished rows and unknown versions, and only then walks the list, checking the digest of a
 * recorded migration or calling apply() for a missing one. The first error ends the walk, and a
 * later run picks up from the rows already committed.
 */
#include "database/migrations/runner.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace pelko::database::migrations {

namespace {

const log::Logger kLog("app_lib::database::migrations");

constexpr std::string_view kCreateBookkeeping = R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

// The digest is a vector rather than a Checksum because the BLOB column puts no limit on its
// length; a stored value of another length then counts as a mismatch.
struct Applied {
  std::int64_t version = 0;
  std::vector<std::uint8_t> checksum;
};

Error database_error(const sql::Error& e) { return e.to_error(); }

std::unexpected<Error> refuse(std::string message) {
  return std::unexpected(Error(std::move(message), ErrorKind::InvalidData));
}

std::unexpected<Error> execution_failed(std::int64_t version, const sql::Error& cause) {
  return std::unexpected(Error::wrap(cause.to_error(), fmt::format("while executing migration {}", version)));
}

// Applies one migration and its bookkeeping row in one transaction. The write
// lock is taken at BEGIN, so a lock held by another connection is waited for
// under the busy time-out instead of failing midway.
Status apply(sql::Connection& conn, const Migration& m) {
  // Started before BEGIN, so the recorded time includes any wait for the write lock as well as the
  // commit.
  const auto started = std::chrono::steady_clock::now();
  auto tx = conn.begin_immediate();
  if (!tx) return execution_failed(m.version, tx.error());

  if (auto r = conn.execute_batch(m.sql); !r) return execution_failed(m.version, r.error());

  const Checksum sum = checksum(m.sql);
  const std::span<const std::uint8_t> sum_bytes(sum);
  // The row is written before the commit, so the schema change and its record become permanent
  // together. The final duration is not known yet and the column is NOT NULL, so -1 stands in
  // until the update below.
  if (auto r = conn.execute(
          "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
          "VALUES (?1, ?2, TRUE, ?3, -1)",
          m.version, m.description, sum_bytes);
      !r) {
    return execution_failed(m.version, r.error());
  }
  if (auto r = tx->commit(); !r) return execution_failed(m.version, r.error());

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // Runs after the commit, so a failure here is reported although the migration stays applied with
  // execution_time -1. The next run finds its row and does not execute the SQL again.
  if (auto r = conn.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2",
                            static_cast<std::int64_t>(elapsed), m.version);
      !r) {
    return std::unexpected(database_error(r.error()));
  }
  // Integer division drops the fraction: 2,500,000 ns is logged as 2 ms.
  kLog.log(log::Level::Info, "applied migration",
           {{"version", m.version}, {"description", m.description}, {"elapsed_ms", elapsed / 1'000'000}});
  return {};
}

}  // namespace

Result<Report> run_migrations(sql::Connection& conn, std::span<const Migration> list) {
  std::vector<const Migration*> ordered;
  // Only pointers are sorted, so the caller's list keeps its order and must stay alive during the
  // call.
  ordered.reserve(list.size());
  for (const Migration& m : list) ordered.push_back(&m);
  std::ranges::stable_sort(ordered, {}, &Migration::version);
  // Sorting has put equal versions side by side, so comparing neighbours finds every duplicate. An
  // empty or one-element list skips the loop.
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    if (ordered[i - 1]->version == ordered[i]->version) {
      return refuse(fmt::format("migration {} is listed more than once", ordered[i]->version));
    }
  }

  // Each migration needs a transaction of its own; inside the caller's it could neither commit nor roll back alone.
  if (conn.in_transaction()) {
    return std::unexpected(sql::Error::protocol("migrations cannot run inside an open transaction").to_error());
  }

  if (auto r = conn.execute_batch(kCreateBookkeeping); !r) return std::unexpected(database_error(r.error()));

  // The outer result tells whether the query worked, the inner optional whether a row was found;
  // hence **dirty is the version itself.
  auto dirty = conn.query_optional<std::int64_t>(
      "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1",
      [](const sql::Row& row) { return row.get<std::int64_t>(0); });
  if (!dirty) return std::unexpected(database_error(dirty.error()));
  if (*dirty) {
    return refuse(fmt::format("migration {} is partially applied; fix and remove row from `{}` table", **dirty,
                              kBookkeepingTable));
  }

  auto applied = conn.query_all<Applied>(
      "SELECT version, checksum FROM _schema_migrations ORDER BY version", [](const sql::Row& row) -> sql::Result<Applied> {
        auto version = row.get<std::int64_t>(0);
        if (!version) return std::unexpected(std::move(version.error()));
        auto sum = row.get<std::vector<std::uint8_t>>(1);
        if (!sum) return std::unexpected(std::move(sum.error()));
        return Applied{*version, std::move(*sum)};
      });
  if (!applied) return std::unexpected(database_error(applied.error()));

  // A version this build does not know: the database was migrated by a newer build.
  for (const Applied& a : *applied) {
    // This check finishes before the first apply(), so a database with an unknown version gets no
    // migration from this run.
    const bool known = std::ranges::any_of(ordered, [&](const Migration* m) { return m->version == a.version; });
    if (!known) {
      return refuse(fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                                a.version));
    }
  }

  Report report;
  for (const Migration* m : ordered) {
    // Lookup is by version, not by position, so gaps are filled: with 1 and 3 recorded and 1, 2
    // and 3 listed, only 2 is applied.
    const auto found = std::ranges::find(*applied, m->version, &Applied::version);
    if (found != applied->end()) {
      const Checksum expected = checksum(m->sql);
      if (!std::ranges::equal(found->checksum, expected)) {
        return refuse(fmt::format("migration {} was previously applied but has been modified", m->version));
      }
      continue;
    }
    if (auto r = apply(conn, *m); !r) return std::unexpected(std::move(r.error()));
    report.applied.push_back(m->version);
  }
  return report;
}

Result<Report> run_migrations(sql::Connection& conn) { return run_migrations(conn, all_migrations()); }

Result<Report> run_migrations(sql::Pool& pool) {
  // The acquired connection is held in this local until the run returns, which keeps the reference
  // passed on valid.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(database_error(conn.error()));
  return run_migrations(conn->get());
}

}  // namespace pelko::database::migrations
