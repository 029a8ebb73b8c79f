// The connection pool: bounds, time-outs, closing, and its convenience calls.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sql/temp_db.hpp"

namespace pelko::sql {
namespace {

using namespace std::chrono_literals;
using testing::encrypted;
using testing::TempDir;

// Drops whatever `r` holds (a borrowed connection, a transaction).
template <class T>
void release(Result<T>& r) {
  // Overwriting the result destroys the value it held, and that destructor is what gives a
  // connection back or ends a transaction. Afterwards `r` holds an error and must not be
  // dereferenced.
  r = std::unexpected(Error::protocol("released"));
}

class SqlPool : public ::testing::Test {
 protected:
  // Throws instead of using ASSERT_*, which needs a function returning void. The 50ms set here
  // applies to an acquire() without an argument, so tests that exhaust the pool fail fast, while
  // waiters pass their own 60s.
  std::shared_ptr<Pool> make_pool(std::size_t max, std::function<Status(Connection&)> after_connect = {}) {
    PoolOptions options;
    options.connection = encrypted(dir.file("pool.db"));
    options.max_connections = max;
    options.acquire_timeout = 50ms;
    options.after_connect = std::move(after_connect);
    auto pool = Pool::create(std::move(options));
    if (!pool) throw std::runtime_error(pool.error().text());
    return *pool;
  }

  TempDir dir;
};

TEST_F(SqlPool, BoundedAcquireTimesOutAndServesAgainAfterRelease) {
  auto pool = make_pool(2);
  EXPECT_EQ(pool->size(), 0u);  // opened lazily

  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_EQ(pool->idle(), 0u);

  auto c = pool->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::PoolTimedOut);
  EXPECT_EQ(c.error().text(), "pool timed out while waiting for an open connection");

  // The handle's address is taken before the release, because `a` holds only an error afterwards.
  sqlite3* first = (*a)->raw();
  release(a);
  EXPECT_EQ(pool->idle(), 1u);
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->raw(), first);  // reused, not reopened
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(SqlPool, WaiterIsServedByARelease) {
  auto pool = make_pool(1);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  // The lambda returns just a bool, so the connection it acquired is given back inside the task.
  // The test holds whether the waiter starts before or after the release; the 60s replaces the
  // fixture's 50ms so that a slow machine does not time out.
  auto waiter = std::async(std::launch::async, [&] { return pool->acquire(60s).has_value(); });
  release(held);
  EXPECT_TRUE(waiter.get());
}

TEST_F(SqlPool, CloseRefusesWaitsAndReportsStragglers) {
  auto pool = make_pool(2);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  {
    auto idle = pool->acquire();
    ASSERT_TRUE(idle);
  }
  EXPECT_EQ(pool->idle(), 1u);

  // A waiter (or a caller arriving after the close) is refused.
  auto full = make_pool(1);
  // Takes the pool's only connection and keeps it until after waiter.get(), so the waiter can
  // finish only by being refused.
  auto full_held = full->acquire();
  auto waiter = std::async(std::launch::async, [&] { return full->acquire(60s); });

  // A false result reports a connection still out when the wait ended, yet the close takes effect:
  // the idle connection is dropped at once, which brings size from 2 to 1.
  EXPECT_FALSE(pool->close(20ms));  // `held` is still out
  EXPECT_FALSE(full->close(0ms));
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_EQ(pool->size(), 1u);

  // PoolClosed, and not PoolTimedOut, shows that the close ended the wait and the 60s deadline did
  // not.
  auto refused = waiter.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PoolClosed);
  auto after = pool->acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "attempted to acquire a connection on a closed pool");

  // A handle given back after the close is closed, not kept.
  release(held);
  EXPECT_EQ(pool->size(), 0u);
  // Closing again is allowed and now succeeds, since the last connection has come back.
  EXPECT_TRUE(pool->close(0ms));
  release(full_held);
  EXPECT_TRUE(full->close(0ms));
}

TEST_F(SqlPool, CloseWaitsForAHandleGivenBackMeanwhile) {
  auto pool = make_pool(1);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  // Signals just before close() is called, so the release lands close to the start of the wait. It
  // does not prove that close() is already waiting; the expected result is the same in either
  // order.
  std::promise<void> closing;
  auto closer = std::async(std::launch::async, [&] {
    closing.set_value();
    return pool->close(60s);
  });
  closing.get_future().wait();
  release(held);
  EXPECT_TRUE(closer.get());
  EXPECT_TRUE(pool->is_closed());
}

TEST_F(SqlPool, AfterConnectSetsWalOnTheEncryptedFile) {
  int connects = 0;
  // The callback captures `connects` by reference, so the counter is declared before the pool and
  // outlives it.
  auto pool = make_pool(2, [&](Connection& c) -> Status {
    ++connects;
    return c.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON;");
  });
  // Opens the first connection and returns it. Of the two acquires below, one reuses it and one
  // opens another, hence 2 connects and not 3.
  ASSERT_TRUE(pool->execute("CREATE TABLE t(x TEXT)"));

  auto writer = pool->acquire();
  auto reader = pool->acquire();
  ASSERT_TRUE(writer && reader);
  EXPECT_EQ(connects, 2);
  // SQLite keeps foreign_keys per connection and not in the file, so both connections have to be
  // asked.
  for (auto* c : {&*writer, &*reader}) {
    EXPECT_EQ((*c)->query_scalar<std::string>("PRAGMA journal_mode").value_or(""), "wal");
    EXPECT_EQ((*c)->query_scalar<int>("PRAGMA foreign_keys").value_or(0), 1);
  }

  // Under WAL a reader keeps its snapshot while another connection writes.
  auto snapshot = (*reader)->begin();
  ASSERT_TRUE(snapshot);
  // This read comes before the insert so that the transaction already holds its snapshot when the
  // writer commits.
  EXPECT_EQ((*snapshot)->query_scalar<int>("SELECT count(*) FROM t").value_or(-1), 0);
  ASSERT_TRUE((*writer)->execute("INSERT INTO t VALUES (?)", "written"));
  EXPECT_EQ((*snapshot)->query_scalar<int>("SELECT count(*) FROM t").value_or(-1), 0);
  ASSERT_TRUE(snapshot->commit());
  EXPECT_EQ((*reader)->query_scalar<int>("SELECT count(*) FROM t").value_or(-1), 1);

  // Checked while both connections are open, because SQLite normally deletes the -wal file when
  // the last one closes.
  EXPECT_TRUE(std::filesystem::exists(dir.file("pool.db-wal")));
  std::ifstream in(dir.file("pool.db"), std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  // An unencrypted SQLite file starts with these 16 bytes. The length is given because the last
  // one is a NUL, which a plain literal conversion would drop.
  EXPECT_NE(std::string_view(head, 16), std::string_view("SQLite format 3\0", 16));
}

TEST_F(SqlPool, AfterConnectFailureFailsTheAcquire) {
  auto pool = make_pool(1, [](Connection&) -> Status { return std::unexpected(Error::configuration("no")); });
  auto conn = pool->acquire();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "error with configuration: no");
  // The failed connection does not count against the maximum.
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(SqlPool, TransactionsHoldTheirConnection) {
  auto pool = make_pool(1);
  ASSERT_TRUE(pool->execute("CREATE TABLE t(x INTEGER)"));
  {
    auto tx = pool->begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(pool->acquire().error().kind(), ErrorKind::PoolTimedOut);  // the only connection is in tx
  }
  EXPECT_EQ(pool->idle(), 1u);
  // Count 0 shows that the dropped transaction was rolled back. The query itself needs the pool's
  // single connection, so it also relies on tx having returned it.
  EXPECT_EQ(pool->query_scalar<int>("SELECT count(*) FROM t").value_or(-1), 0);

  auto tx = pool->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->commit());
  // The calls below borrow from the same pool of one, so tx is dropped first.
  release(tx);
  auto all = pool->query_all("SELECT x FROM t", [](const Row& r) { return r.get<int>(0); });
  EXPECT_EQ(all.value(), std::vector<int>{2});
  EXPECT_EQ(pool->query_one("SELECT x FROM t WHERE x = ?", [](const Row& r) { return r.get<int>(0); }, 3)
                .error()
                .kind(),
            ErrorKind::RowNotFound);
  EXPECT_FALSE(pool->query_optional("SELECT x FROM t WHERE x = 3", [](const Row& r) { return r.get<int>(0); })
                   .value()
                   .has_value());
}

TEST_F(SqlPool, ConnectionGivenBackInsideATransactionIsRolledBack) {
  auto pool = make_pool(1);
  ASSERT_TRUE(pool->execute("CREATE TABLE t(x INTEGER)"));
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    // BEGIN is sent as plain SQL, so no Transaction object exists whose destructor could roll
    // back; the cleanup has to come with the connection's return.
    ASSERT_TRUE((*conn)->execute_batch("BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->in_transaction());
  EXPECT_EQ((*conn)->query_scalar<int>("SELECT count(*) FROM t").value_or(-1), 0);
}

}  // namespace
}  // namespace pelko::sql
