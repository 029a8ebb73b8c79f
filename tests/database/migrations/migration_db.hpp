/*
 * Gives a migration test a fresh database to work on and reads back what the runner left in it.
 * MigrationDb hands out connections to one file, so a test can reopen it and see what was
 * persisted. The query helpers throw when a read fails, while exec and the fixture's SetUp use
 * fatal GoogleTest assertions. MigratedDatabase builds on these by running the migrations before
 * each test body starts.
 */
#pragma once
// A keyed SQLCipher database file in a private temporary folder, opened the way
// the database manager opens its connections (WAL, foreign keys, secure delete),
// plus small readers the migration tests share.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "database/migrations/runner.hpp"
#include "platform/sql/sql.hpp"
#include "support/temp_dir.hpp"

namespace pelko::database::migrations::testing {

inline constexpr const char* kTestKey = "7f3c1e9a5b2d8c4f6a0e1b3d5c7f9a2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d1f3a";

class MigrationDb {
 public:
  std::filesystem::path path() const { return dir_.file("pelko.sqlite"); }

  // A new connection to the same file, keyed and configured.
  sql::Connection open() const {
    sql::ConnectionOptions options;
    options.path = path();
    options.key.emplace(kTestKey);
    auto conn = sql::Connection::open(options);
    if (!conn) throw std::runtime_error("open failed: " + conn.error().text());
    // WAL mode is stored in the database file, but foreign_keys and secure_delete are settings of
    // the connection, so they have to be issued on each open.
    auto pragmas = conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON;");
    if (!pragmas) throw std::runtime_error("pragmas failed: " + pragmas.error().text());
    return std::move(*conn);
  }

 private:
  pelko::testing::TempDir dir_{"pelko-migrations"};
};

// Runs statements or fails the test with the database's message.
inline void exec(sql::Connection& conn, const std::string& statements) {
  auto r = conn.execute_batch(statements);
  ASSERT_TRUE(r) << r.error().text() << "\nin: " << statements;
}

// Throws instead of asserting, because GoogleTest's fatal assertions can't be used in a function
// that returns a value.
inline std::int64_t scalar(sql::Connection& conn, const std::string& query) {
  auto r = conn.query_scalar<std::int64_t>(query);
  if (!r) throw std::runtime_error(r.error().text() + " in: " + query);
  return *r;
}

inline std::vector<std::string> strings(sql::Connection& conn, const std::string& query) {
  // Reads column 0 as text, so callers join several columns with || and wrap nullable ones in
  // COALESCE: one NULL operand makes the whole joined value NULL.
  auto r = conn.query_all(query, [](const sql::Row& row) { return row.get<std::string>(0).value(); });
  if (!r) throw std::runtime_error(r.error().text() + " in: " + query);
  return *r;
}

struct BookkeepingRow {
  std::int64_t version = 0;
  std::string description;
  std::string installed_on;
  bool success = false;
  std::vector<std::uint8_t> checksum;
  std::int64_t execution_time = 0;
  bool operator==(const BookkeepingRow&) const = default;
};

inline std::vector<BookkeepingRow> bookkeeping(sql::Connection& conn) {
  auto rows = conn.query_all(
      "SELECT version, description, installed_on, success, checksum, execution_time "
      "FROM _schema_migrations ORDER BY version",
      [](const sql::Row& r) {
        return BookkeepingRow{r.get<std::int64_t>(0).value(), r.get<std::string>(1).value(), r.get<std::string>(2).value(),
                              r.get<bool>(3).value(), r.get<std::vector<std::uint8_t>>(4).value(), r.get<std::int64_t>(5).value()};
      });
  if (!rows) throw std::runtime_error(rows.error().text());
  return *rows;
}

inline std::vector<std::uint8_t> sha384(std::string_view text) {
  // SHA-384 yields 384 / 8 = 48 bytes.
  std::vector<std::uint8_t> out(48);
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha384(), nullptr);
  out.resize(size);
  return out;
}

// A database with every migration applied, and one connection to it.
class MigratedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto report = run_migrations(conn_);
    ASSERT_TRUE(report) << report.error().long_form();
  }

  // db_ has to be declared before conn_: conn_'s initializer calls db_.open(), and destruction in
  // reverse order closes the connection while the folder object still exists.
  MigrationDb db_;
  sql::Connection conn_ = db_.open();
};

}  // namespace pelko::database::migrations::testing
