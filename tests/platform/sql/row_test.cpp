// Typed binding and reading, the read helpers, and the error texts.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sql/temp_db.hpp"

namespace pelko::sql {
namespace {

using testing::encrypted;
using testing::open_or_throw;
using testing::TempDir;

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// Whether a read succeeded, keeping its error.
template <class T>
Result<bool> read(Result<T> r) {
  // Each case reads a different type, and this reduces them all to one result type that fits the
  // case table's std::function.
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

// Members are built in declaration order and destroyed in reverse, so the folder exists before the
// database is opened and the connection closes before the folder is removed. Column `n` has no
// declared type, so SQLite applies no conversion to what is stored there.
class SqlRow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE v(id INTEGER PRIMARY KEY, n, i INTEGER, r REAL, t TEXT, b BLOB, flag INTEGER);"));
  }
  TempDir dir;
  Connection conn = open_or_throw(encrypted(dir.file("rows.db")));
};

TEST_F(SqlRow, ValuesRoundTripByNameAndIndex) {
  // The `s` suffix keeps the whole literal; building the string from a char pointer would stop at
  // the embedded NUL. The blob likewise has zero bytes at the start and in the middle, so a length
  // taken from a terminator would show up as a mismatch.
  const std::string with_nul = "Päivää, 会議 🎙️ with a\0nul"s;
  const Bytes blob = {0x00, 0xff, 0x10, 0x00, 0x7f};
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();

  ASSERT_TRUE(conn.execute("INSERT INTO v(id, n, i, r, t, b, flag) VALUES (1, ?, ?, ?, ?, ?, ?)", nullptr, big, 2.5,
                           with_nul, blob, true));
  // The other spellings of the same values.
  const std::optional<int> none;
  const std::string_view view = with_nul;
  // Row 2 must read back exactly like row 1. 2.5 has an exact float form, so 2.5f widens to the
  // same double, and 1u reads back as true.
  ASSERT_TRUE(conn.execute("INSERT INTO v(id, n, i, r, t, b, flag) VALUES (2, ?, ?, ?, ?, ?, ?)", none,
                           std::optional<std::int64_t>(big), 2.5f, view, std::span<const std::uint8_t>(blob), 1u));
  // Empty text and blob stay empty values, not NULL; a null char pointer is NULL.
  const char* no_text = nullptr;
  // A default string_view has a null data pointer, and SQLite's bind calls store NULL for a null
  // pointer. The empty text therefore has to be told apart from `no_text`, which is meant to
  // become NULL.
  ASSERT_TRUE(conn.execute("INSERT INTO v(id, t, b, n) VALUES (3, ?, ?, ?)", std::string_view(), Bytes{}, no_text));
  // Two layers are checked: value() needs the read to have succeeded, and the optional inside it
  // stands for the SQL NULL.
  EXPECT_EQ(conn.query_scalar<std::optional<std::string>>("SELECT n FROM v WHERE id = 3").value(), std::nullopt);

  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    // The checks run inside the mapper, while the row is current. Names and indexes are mixed so
    // that both lookups are covered for the same columns.
    auto checked = conn.query_one(
        "SELECT n, i, r, t, b, flag FROM v WHERE id = ?",
        [&](const Row& row) -> Result<bool> {
          EXPECT_EQ(row.size(), 6);
          EXPECT_EQ(row.name(3), "t");
          EXPECT_EQ(row.get<std::optional<std::int64_t>>("n").value(), std::nullopt);
          EXPECT_EQ(row.get<std::optional<std::string>>(0).value(), std::nullopt);
          EXPECT_EQ(row.get<std::int64_t>("i").value(), big);
          EXPECT_EQ(row.get<std::optional<std::int64_t>>(1).value(), big);
          EXPECT_EQ(row.get<double>("r").value(), 2.5);
          EXPECT_EQ(row.get<float>(2).value(), 2.5f);
          EXPECT_EQ(row.get<std::string>("t").value(), with_nul);
          EXPECT_EQ(row.get<std::string>(3).value(), with_nul);
          EXPECT_EQ(row.get<Bytes>("b").value(), blob);
          EXPECT_EQ(row.get<Bytes>(4).value(), blob);
          EXPECT_EQ(row.get<bool>("flag").value(), true);
          EXPECT_EQ(row.get<double>("flag").value(), 1.0);  // integers widen to real
          EXPECT_EQ(row.type(0), ColumnType::Null);
          return true;
        },
        id);
    ASSERT_TRUE(checked) << checked.error().text();
  }

  // typeof() is evaluated by SQLite and would give "null" for a NULL, so it shows what was stored
  // independently of how the getters treat empty values.
  auto empties = conn.query_one("SELECT t, b, typeof(t), typeof(b) FROM v WHERE id = 3", [](const Row& row) {
    return std::tuple(row.get<std::string>(0).value(), row.get<Bytes>(1).value(), row.get<std::string>(2).value(),
                      row.get<std::string>(3).value());
  });
  ASSERT_TRUE(empties);
  EXPECT_EQ(*empties, std::tuple(std::string(), Bytes{}, std::string("text"), std::string("blob")));
}

TEST_F(SqlRow, ReadErrorsCarryTheirTexts) {
  // 300 fits a 64-bit integer but not int8_t, whose maximum is 127, so the same column serves both
  // the type mismatch and the range case.
  ASSERT_TRUE(conn.execute("INSERT INTO v(id, n, i, t) VALUES (1, NULL, 300, 'words')"));

  struct Case {
    const char* name;
    std::function<Result<bool>(const Row&)> read;
    ErrorKind kind;
    const char* text;
  };
  // The query below returns four columns: n, i, neg and t, at indexes 0 to 3. Index 4 is thus the
  // first one past the end, and index 3 is the text 'words'. Messages name a column as the caller
  // did, quoted for a name and bare for an index. Reading through std::optional admits NULL but
  // does not relax the type check.
  const std::vector<Case> cases = {
      {"unknown name", [](const Row& r) { return read(r.get<std::int64_t>("missing")); },
       ErrorKind::ColumnNotFound, "no column found for name: missing"},
      {"index past the end", [](const Row& r) { return read(r.get<std::int64_t>(4)); },
       ErrorKind::ColumnIndexOutOfBounds, "column index out of bounds: the len is 4, but the index is 4"},
      {"negative index", [](const Row& r) { return read(r.get<std::int64_t>(-1)); },
       ErrorKind::ColumnIndexOutOfBounds,
       "column index out of bounds: the len is 4, but the index is -1"},
      {"null by name", [](const Row& r) { return read(r.get<std::string>("n")); },
       ErrorKind::ColumnDecode,
       "error occurred while decoding column \"n\": unexpected NULL for std::string; read it as a std::optional"},
      {"text as integer", [](const Row& r) { return read(r.get<std::int64_t>(3)); },
       ErrorKind::ColumnDecode,
       "error occurred while decoding column 3: mismatched types; int64_t cannot be read from SQL type TEXT"},
      {"integer as text",
       [](const Row& r) { return read(r.get<std::optional<std::string>>("i")); },
       ErrorKind::ColumnDecode,
       "error occurred while decoding column \"i\": mismatched types; std::string cannot be read from SQL type "
       "INTEGER"},
      {"out of range", [](const Row& r) { return read(r.get<std::int8_t>("i")); },
       ErrorKind::ColumnDecode, "error occurred while decoding column \"i\": value 300 does not fit in int8_t"},
      {"negative into unsigned", [](const Row& r) { return read(r.get<std::uint32_t>("neg")); },
       ErrorKind::ColumnDecode, "error occurred while decoding column \"neg\": value -1 does not fit in uint32_t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's reader is the mapper, so the error it returns becomes the error of the whole
    // query. `neg` is computed in the query and exists in no table column.
    auto r = conn.query_one("SELECT n, i, -1 AS neg, t FROM v", c.read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(SqlRow, ReadHelpers) {
  ASSERT_TRUE(conn.execute("INSERT INTO v(id, t) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  struct Item {
    std::int64_t id;
    std::string t;
  };
  // Returns the first column error unchanged, so a bad column fails the read instead of yielding a
  // half-filled Item.
  auto item = [](const Row& r) -> Result<Item> {
    auto id = r.get<std::int64_t>("id");
    if (!id) return std::unexpected(id.error());
    auto t = r.get<std::string>("t");
    if (!t) return std::unexpected(t.error());
    return Item{*id, *t};
  };

  // The bound 2 leaves ids 2 and 3, so element 1 is the row with "c".
  auto all = conn.query_all("SELECT id, t FROM v WHERE id >= ? ORDER BY id", item, 2);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].t, "c");

  auto none = conn.query_one("SELECT id, t FROM v WHERE id = ?", item, 99);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::RowNotFound);
  EXPECT_EQ(none.error().text(), "no rows returned by a query that expected to return at least one row");
  // A scalar read treats a missing row as an error, unlike a row whose value is NULL, which
  // succeeds when read as an optional.
  EXPECT_FALSE(conn.query_scalar<std::int64_t>("SELECT id FROM v WHERE id = 99"));

  auto maybe = conn.query_optional("SELECT id, t FROM v WHERE id = ?", item, 99);
  // Here a missing row is a success with an empty optional, so the outer result and the inner
  // optional are tested separately.
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(maybe->has_value());
  maybe = conn.query_optional("SELECT id, t FROM v WHERE id = ?", item, 1);
  ASSERT_TRUE(maybe && maybe->has_value());
  EXPECT_EQ((*maybe)->t, "a");

  // The element type can be named, and a failing mapper stops the read.
  auto names =
      conn.query_all<std::string>("SELECT t FROM v ORDER BY id", [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_EQ(names.value(), (std::vector<std::string>{"a", "b", "c"}));
  // One undecodable value makes the whole result an error; no partial list comes back.
  auto failed = conn.query_all("SELECT t FROM v", [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::ColumnDecode);

  EXPECT_EQ(conn.query_scalar<std::optional<std::string>>("SELECT NULL").value(), std::nullopt);
  EXPECT_EQ(conn.execute("UPDATE v SET t = upper(t) WHERE id <= ?", 2).value(), 2u);
  // SQLite's own change counter still holds 2 from the UPDATE after a SELECT, so 0 shows that a
  // stale count is not reported.
  EXPECT_EQ(conn.execute("SELECT * FROM v").value(), 0u);

  // A prepared statement is reusable and releases its read after each helper.
  auto stmt = conn.prepare("SELECT t FROM v WHERE id = ?");
  ASSERT_TRUE(stmt);
  for (int id : {1, 3}) {
    // Parameters are numbered from 1, while column indexes start at 0. The UPDATE above touched
    // only ids 1 and 2, so row 1 now reads "A" and row 3 still "c".
    ASSERT_TRUE(stmt->bind(1, id));
    EXPECT_EQ(stmt->scalar<std::string>().value(), id == 1 ? "A" : "c");
  }
}

TEST_F(SqlRow, UnrepresentableIntegerIsAnEncodeError) {
  // 2^64 - 1 has no signed 64-bit form. It must be refused at binding, since a plain cast would
  // store -1.
  auto r = conn.execute("INSERT INTO v(i) VALUES (?)", std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Encode);
  EXPECT_EQ(r.error().text(),
            "error occurred while encoding a value: 18446744073709551615 is out of range for a 64-bit signed integer");
  // The same unsigned type is accepted at 2^63 - 1, the largest signed value, so the limit depends
  // on the value and not on the type.
  EXPECT_TRUE(conn.execute("INSERT INTO v(i) VALUES (?)", std::uint64_t{std::numeric_limits<std::int64_t>::max()}));
}

}  // namespace
}  // namespace pelko::sql
