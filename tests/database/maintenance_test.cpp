// The privacy-maintenance cycle on a real keyed database: when it runs, what it
// checks, and that the marker is cleared only by a complete cycle.

#include "database/maintenance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "database/manager.hpp"
#include "database_test_support.hpp"

namespace pelko::database {
namespace {

using dbtest::OpenDatabaseFixture;
namespace fs = std::filesystem;

class MaintenanceTest : public OpenDatabaseFixture {
 protected:
  // The log sits beside the database, so its size shows from outside whether a checkpoint ran.
  fs::path wal() const { return dbtest::wal_of(dir_ / "data" / "pelko.sqlite"); }
  // A failed query gives -1, which matches neither the 0 nor the 1 the tests expect, so a broken
  // read cannot pass as a marker state.
  std::int64_t required() {
    return pool()
        .query_scalar<std::int64_t>("SELECT required FROM local_privacy_maintenance WHERE singleton = 1")
        .value_or(-1);
  }
  // A NULL column and a failed query both come back as nullopt; only the value being present
  // proves that a cycle recorded its end.
  std::optional<std::string> completed_at() {
    return pool()
        .query_scalar<std::optional<std::string>>(
            "SELECT completed_at FROM local_privacy_maintenance WHERE singleton = 1")
        .value_or(std::nullopt);
  }
  // Clearing completed_at as well means that a value found later must come from the cycle that ran
  // after this call. A failed ASSERT here leaves only this helper, not the calling test.
  void set_pending() {
    ASSERT_TRUE(pool().execute("UPDATE local_privacy_maintenance SET required = 1, completed_at = NULL"));
  }
  // Commits each row on its own, which leaves frames in the log for the size checks that follow.
  void write_some_rows() {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 't', 'x', 'x')",
                                 "m-" + std::to_string(i)));
    }
  }

};

// Nothing here starts the cycle: the fixture's open must already have run it.
TEST_F(MaintenanceTest, TheFirstOpenRunsTheCycleTheMigrationsOwe) {
  EXPECT_EQ(required(), 0);
  const auto done = completed_at();
  ASSERT_TRUE(done);
  // The fraction is absent or has 3, 6 or 9 digits and the offset is written +00:00. So
  // 05.123+00:00 passes, while 05.12+00:00 or a trailing Z does not.
  EXPECT_TRUE(std::regex_match(*done, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *done;
  EXPECT_EQ(pool().query_scalar<std::int64_t>("PRAGMA freelist_count").value_or(-1), 0);
}

TEST_F(MaintenanceTest, NothingOwedMeansOnlyTheMarkerIsRead) {
  write_some_rows();
  const auto log_size = fs::file_size(wal());
  // With an empty log, an unchanged size would prove nothing.
  ASSERT_GT(log_size, 0u);
  const auto done = completed_at();

  ASSERT_TRUE(run_pending_privacy_maintenance(pool()));
  // A truncating checkpoint would have cut the log to 0 bytes.
  EXPECT_EQ(fs::file_size(wal()), log_size) << "no checkpoint ran";
  EXPECT_EQ(completed_at(), done);
}

TEST_F(MaintenanceTest, APendingCycleCompactsTruncatesTheLogAndClearsTheMarker) {
  write_some_rows();
  // The deletes can leave free pages in the file and add frames to the log; the checks below
  // expect both to be gone.
  ASSERT_TRUE(pool().execute("DELETE FROM meetings"));
  set_pending();
  ASSERT_GT(fs::file_size(wal()), 0u);

  auto done = run_pending_privacy_maintenance(pool());
  ASSERT_TRUE(done) << done.error().long_form();
  EXPECT_EQ(required(), 0);
  EXPECT_TRUE(completed_at());
  EXPECT_EQ(pool().query_scalar<std::int64_t>("PRAGMA freelist_count").value_or(-1), 0);
  EXPECT_EQ(fs::file_size(wal()), 0u);
}

TEST_F(MaintenanceTest, AMissingMarkerRowIsAnErrorThatDoesNotStopTheOpen) {
  // A lost row must surface as an error and not be read as "nothing owed", which would skip the
  // cycle silently.
  ASSERT_TRUE(pool().execute("DELETE FROM local_privacy_maintenance"));
  auto failed = run_pending_privacy_maintenance(pool());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().long_form(),
            "read privacy maintenance marker: no rows returned by a query that expected "
            "to return at least one row");

  // The second half meets the same error through a full open, where it becomes one warning line
  // and the open still succeeds.
  log::Capture capture;
  open_manager();
  EXPECT_EQ(dbtest::count_lines(capture,
                                "WARN app_lib::database::manager: Local privacy maintenance remains pending "
                                "and will be retried: read privacy maintenance marker: "),
            1u);
}

// Each index loses the setting in two ways, by a value of 0 and by a missing config row; the cycle
// must treat both as off.
TEST_F(MaintenanceTest, BothSearchIndexesMustKeepSecureDelete) {
  struct Case {
    const char* index;
    const char* arrange;
  };
  const std::vector<Case> cases = {
      {"transcript_search_fts",
       "INSERT INTO transcript_search_fts(transcript_search_fts, rank) VALUES('secure-delete', 0)"},
      {"transcript_search_fts", "DELETE FROM transcript_search_fts_config WHERE k = 'secure-delete'"},
      {"transcript_substring_fts",
       "INSERT INTO transcript_substring_fts(transcript_substring_fts, rank) VALUES('secure-delete', 0)"},
      {"transcript_substring_fts", "DELETE FROM transcript_substring_fts_config WHERE k = 'secure-delete'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrange);
    ASSERT_TRUE(pool().execute(c.arrange));
    // The fixture's open left the marker at 0, and with nothing owed the cycle would return before
    // it looks at the indexes.
    set_pending();
    auto failed = run_pending_privacy_maintenance(pool());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().long_form(), std::string("FTS5 secure-delete is not enabled on ") + c.index);
    EXPECT_EQ(required(), 1);
    // Switching the setting back on keeps this case from failing the next one, whose error must
    // name its own index.
    ASSERT_TRUE(pool().execute(
        fmt::format("INSERT INTO {0}({0}, rank) VALUES('secure-delete', 1)", c.index)));
  }
  // The marker is still 1 from the last case, so this run finishes the very cycle that was
  // refused.
  ASSERT_TRUE(run_pending_privacy_maintenance(pool()));
  EXPECT_EQ(required(), 0);
}

TEST_F(MaintenanceTest, AReaderHoldingASnapshotKeepsTheCyclePending) {
  ManagerOptions options;
  // The truncate waits for the reader up to this limit, so a short one keeps the test quick.
  options.busy_timeout = std::chrono::milliseconds(100);
  open_manager(options);
  write_some_rows();
  set_pending();

  auto reader = pool().acquire();
  ASSERT_TRUE(reader);
  auto snapshot = (*reader)->begin();
  ASSERT_TRUE(snapshot);
  // A deferred transaction takes its snapshot at its first read, not at BEGIN, so without this
  // query the reader would hold nothing back.
  ASSERT_TRUE((*reader)->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings"));

  auto failed = run_pending_privacy_maintenance(pool());
  ASSERT_FALSE(failed);
  // The frame counts depend on what was written before, so only busy=1 is fixed.
  EXPECT_TRUE(std::regex_match(failed.error().long_form(),
                               std::regex(R"(WAL truncate was incomplete \(busy=1, log=\d+, checkpointed=\d+\))")))
      << failed.error().long_form();
  EXPECT_EQ(required(), 1);

  // Ending the transaction releases the snapshot, and the same pending cycle can then truncate the
  // log.
  ASSERT_TRUE(snapshot->rollback());
  ASSERT_TRUE(run_pending_privacy_maintenance(pool()));
  EXPECT_EQ(required(), 0);
}

TEST_F(MaintenanceTest, SecureDeleteIsSwitchedOnAndALogIsTruncatedOnlyInWalMode) {
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  // FAST reads back as 2, so the 1 expected below shows that the setting was really changed.
  ASSERT_TRUE((*conn)->execute("PRAGMA secure_delete = FAST"));
  ASSERT_TRUE(ensure_secure_delete(conn->get()));
  EXPECT_EQ((*conn)->query_scalar<std::int64_t>("PRAGMA secure_delete").value_or(-1), 1);

  // A database in rollback-journal mode has no log: nothing to do.
  const fs::path plain = dir_ / "plain.sqlite";
  sql::ConnectionOptions options;
  options.path = plain;
  auto other = sql::Connection::open(options);
  ASSERT_TRUE(other);
  // Confirms the precondition: SQLite starts a new file in delete mode unless told otherwise.
  ASSERT_EQ(other->query_scalar<std::string>("PRAGMA journal_mode").value_or(""), "delete");
  EXPECT_TRUE(truncate_wal(*other));
}

}  // namespace
}  // namespace pelko::database
