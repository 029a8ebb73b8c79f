// Opening encrypted files: the key, its checks, and the open flags.

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/temp_db.hpp"

namespace pelko::sql {
namespace {

using testing::encrypted;
using testing::kKeyHex;
using testing::kOtherKeyHex;
using testing::open_or_throw;
using testing::TempDir;

// The array starts zeroed, so a file that is too short yields zeros and a recorded failure instead
// of stray memory.
std::array<char, 16> first_16_bytes(const std::filesystem::path& path) {
  std::array<char, 16> head{};
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), head.size());
  EXPECT_EQ(in.gcount(), 16);
  return head;
}

TEST(SqlConnection, EncryptedFileIsWrittenAndReopenedWithItsKey) {
  TempDir dir;
  const auto path = dir.file("meetings.db");
  {
    // The inner block closes the connection before the raw bytes are read and the file is opened a
    // second time.
    auto conn = open_or_throw(encrypted(path));
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
    auto inserted = conn.execute("INSERT INTO notes(body) VALUES (?)", "kept secret");
    ASSERT_TRUE(inserted) << inserted.error().text();
    EXPECT_EQ(*inserted, 1u);
    EXPECT_EQ(conn.last_insert_rowid(), 1);
    EXPECT_EQ(conn.changes(), 1u);
  }

  const auto head = first_16_bytes(path);
  // SQLite's plain header is 15 characters and a zero byte. The length 16 is given explicitly
  // because a view built from the literal alone would stop before that zero.
  EXPECT_NE(std::string_view(head.data(), head.size()), std::string_view("SQLite format 3\0", 16));

  auto conn = open_or_throw(encrypted(path));
  auto body = conn.query_scalar<std::string>("SELECT body FROM notes WHERE id = ?", 1);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "kept secret");
}

TEST(SqlConnection, WrongOrMissingKeyIsNotADatabase) {
  TempDir dir;
  const auto path = dir.file("meetings.db");
  {
    auto conn = open_or_throw(encrypted(path));
    // SQLite writes no page to a new file until something changes, so the table is needed to give
    // the wrong key something to fail on.
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x);"));
  }
  ConnectionOptions without_key;
  without_key.path = path;
  for (const auto& options : {encrypted(path, kOtherKeyHex), without_key}) {
    auto conn = Connection::open(options);
    // The refusal must come from open itself, although SQLite reads no page of the file until one
    // is needed.
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), ErrorKind::Database);
    EXPECT_EQ(conn.error().code(), codes::notadb);
    EXPECT_EQ(conn.error().text(), "error returned from database: file is not a database");
  }
}

TEST(SqlConnection, MalformedKeyIsRefusedBeforeTheFileIsTouched) {
  const std::string good = kKeyHex;
  // The first three have the wrong length: 0, 63 and 65. The other five are exactly 64 characters
  // long, so a length check alone would let them through and every character has to be looked at.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 63),
      good + "0",
      good.substr(0, 63) + "g",
      good.substr(0, 62) + "'\"",                   // would end the literal early
      good.substr(0, 60) + "'; x",                  // would splice more text
      " " + good.substr(1),
      std::string("0x") + good.substr(2),
  };
  TempDir dir;
  const auto path = dir.file("never.db");
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    ConnectionOptions options;
    options.path = path;
    // An empty key that is present differs from no key at all: this one is refused as malformed,
    // while the test above leaves the key out and gets as far as reading the file.
    options.key.emplace(key);
    auto conn = Connection::open(options);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(conn.error().text(),
              "encountered unexpected or invalid data: the database key must be exactly 64 hexadecimal digits");
    // All rounds share one path, so a file created by any of them would show up here.
    EXPECT_FALSE(std::filesystem::exists(path));

    // The pool must refuse the same options when it is created, not when a connection is first
    // asked for.
    PoolOptions pool_options;
    pool_options.connection = options;
    auto pool = Pool::create(pool_options);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), ErrorKind::Protocol);
  }
  // Upper-case digits are fine.
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This stays after the loop because a successful open can create the file that the loop expects
  // to be absent.
  EXPECT_TRUE(Connection::open(encrypted(path, upper.c_str())));
}

TEST(SqlConnection, OpenFlags) {
  TempDir dir;
  const auto path = dir.file("flags.db");

  auto missing = encrypted(path);
  // Without this flag a missing file is an error, and the failed attempt must leave no empty file
  // behind.
  missing.create_if_missing = false;
  auto refused = Connection::open(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::cantopen);
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    auto conn = open_or_throw(encrypted(path));
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  }
  auto read_only = encrypted(path);
  read_only.read_only = true;
  auto conn = open_or_throw(read_only);
  // The stored value is 1, so the fallback 0 can only mean that the query failed.
  EXPECT_EQ(conn.query_scalar<int>("SELECT x FROM t").value_or(0), 1);
  auto write = conn.execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), codes::readonly);
}

TEST(SqlConnection, StatementTextAndParameterChecks) {
  auto conn = open_or_throw(encrypted(":memory:"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a, b); CREATE TABLE u(c);"));

  // The results are stored in the cases, so each statement has already run, in the order listed,
  // by the time the loop looks at them.
  struct Case {
    const char* name;
    Result<std::uint64_t> result;
    ErrorKind kind;
  };
  // Misuse of the call, such as a wrong parameter count or text with no statement in it, is
  // Protocol; what SQLite itself rejects is Database.
  const Case cases[] = {
      {"second statement", conn.execute("INSERT INTO t VALUES (1, 2); DELETE FROM t"), ErrorKind::Protocol},
      {"too few parameters", conn.execute("INSERT INTO t VALUES (?, ?)", 1), ErrorKind::Protocol},
      {"too many parameters", conn.execute("INSERT INTO t VALUES (?, ?)", 1, 2, 3), ErrorKind::Protocol},
      {"empty text", conn.execute("  -- nothing\n"), ErrorKind::Protocol},
      {"syntax error", conn.execute("INSERT INTO"), ErrorKind::Database},
      {"unknown table", conn.execute("SELECT * FROM nowhere"), ErrorKind::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind(), c.kind);
  }
  // The first case begins with a valid INSERT, so a count of 0 shows that text with a second
  // statement is refused before any of it runs. The fallback -1 keeps a failed query from passing
  // as zero.
  EXPECT_EQ(conn.query_scalar<int>("SELECT count(*) FROM t").value_or(-1), 0);

  // Trailing semicolons and comments are not a second statement.
  EXPECT_TRUE(conn.execute("INSERT INTO t VALUES (?, ?);  -- done\n;", 1, 2));
  auto unknown = conn.execute("SELECT * FROM nowhere");
  EXPECT_EQ(unknown.error().text(), "error returned from database: no such table: nowhere");
  EXPECT_EQ(unknown.error().code(), codes::error);
}

TEST(SqlConnection, Fts5IsAvailable) {
  TempDir dir;
  auto conn = open_or_throw(encrypted(dir.file("fts.db")));
  // FTS5 is a build option of SQLite; without it this statement fails because the module is
  // unknown.
  auto created = conn.execute_batch("CREATE VIRTUAL TABLE t USING fts5(x);");
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(conn.execute("INSERT INTO t(x) VALUES (?), (?)", "quarterly budget review", "team lunch"));
  // The row reader comes before the parameters, so "budget" is bound to the MATCH placeholder and
  // selects only the row containing that word.
  auto hits = conn.query_all("SELECT x FROM t WHERE t MATCH ?", [](const Row& r) { return r.get<std::string>(0); },
                             "budget");
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(*hits, std::vector<std::string>{"quarterly budget review"});
}

// A function defined for a while: its body answers each row, a throw is the
// statement's error, and once dropped the name is unknown again.
TEST(SqlConnection, ADefinedFunctionAnswersWhileItLives) {
  TempDir dir;
  auto conn = open_or_throw(encrypted(dir.file("fn.db")));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (2), (NULL), (40);"));
  // Declared outside the block because the function writes to it by reference and must not outlive
  // it.
  std::vector<std::int64_t> seen;
  {
    // The function is known to the connection only while the returned handle lives, so the end of
    // this block removes it.
    auto fn = conn.define_function("pelko_twice", [&](std::int64_t v) -> std::int64_t {
      seen.push_back(v);
      if (v == 13) throw std::runtime_error("no thirteen here");
      return 2 * v;
    });
    ASSERT_TRUE(fn) << fn.error().text();
    auto twice = conn.query_all("SELECT pelko_twice(x) FROM t ORDER BY rowid",
                                [](const Row& r) { return r.get<std::int64_t>(0); });
    ASSERT_TRUE(twice) << twice.error().text();
    // NULL reaches an integer parameter as 0, so the middle row gives 2 * 0 = 0 and not NULL: 2,
    // NULL, 40 become 4, 0, 80.
    EXPECT_EQ(*twice, (std::vector<std::int64_t>{4, 0, 80}));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 0, 40}));
    // The exception must not travel through SQLite's C code; its text comes back as the
    // statement's error behind the usual prefix.
    auto thrown = conn.query_scalar<std::int64_t>("SELECT pelko_twice(13)");
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text(), "error returned from database: no thirteen here");
  }
  auto gone = conn.query_scalar<std::int64_t>("SELECT pelko_twice(2)");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "error returned from database: no such function: pelko_twice");
}

}  // namespace
}  // namespace pelko::sql
