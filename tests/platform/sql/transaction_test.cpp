// Transactions on a connection: commit, rollback on drop, no nesting.

#include <gtest/gtest.h>

#include "platform/sql/temp_db.hpp"

namespace pelko::sql {
namespace {

using testing::encrypted;
using testing::open_or_throw;
using testing::TempDir;

class SqlTransaction : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x INTEGER);")); }
  // Returns -1 when the query fails, so a failure cannot pass for an expected count of 0 or 1.
  std::int64_t rows() { return conn.query_scalar<std::int64_t>("SELECT count(*) FROM t").value_or(-1); }

  TempDir dir;
  // Declared after `dir`, so the connection closes before its folder is removed.
  Connection conn = open_or_throw(encrypted(dir.file("tx.db")));
};

TEST_F(SqlTransaction, DroppedIsRolledBackCommittedIsKept) {
  {
    auto tx = conn.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(conn.in_transaction());
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(rows(), 0);

  {
    auto tx = conn.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
    // A finished transaction refuses a second commit with an error instead of sending COMMIT
    // again.
    EXPECT_EQ(tx->commit().error().kind(), ErrorKind::Protocol);
  }
  EXPECT_EQ(rows(), 1);

  // The data survives reopening only when committed.
  conn = open_or_throw(encrypted(dir.file("tx.db")));
  // Reads through the newly opened connection, so the count comes from the file and not from the
  // old connection's state.
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqlTransaction, ExplicitRollbackAndMovedTransaction) {
  auto tx = conn.begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (1)"));
  // Ownership passes to `moved`. The emptied `tx` lives until the end of the test, and its
  // destructor must then leave the connection alone.
  Transaction moved = std::move(*tx);
  EXPECT_FALSE(tx->active());
  EXPECT_TRUE(moved.active());
  ASSERT_TRUE(moved.rollback());
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(SqlTransaction, NestingIsRefused) {
  auto outer = conn.begin();
  ASSERT_TRUE(outer);
  // Both ways to begin are tried while `outer` is open, and neither refusal may disturb it, as its
  // later commit shows.
  for (bool immediate : {false, true}) {
    auto inner = immediate ? conn.begin_immediate() : conn.begin();
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(inner.error().text(),
              "encountered unexpected or invalid data: a transaction is already open on this connection");
  }
  EXPECT_TRUE(outer->active());
  EXPECT_TRUE(outer->commit());
  // The unnamed transaction is dropped at the end of the statement.
  EXPECT_TRUE(conn.begin());
}

}  // namespace
}  // namespace pelko::sql
