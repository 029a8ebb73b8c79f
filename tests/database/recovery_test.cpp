#include <gtest/gtest.h>

#include <vector>

#include "database/manager.hpp"
#include "database_test_support.hpp"

namespace pelko::database {
namespace {

using dbtest::FakeStoreFixture;
namespace fs = std::filesystem;

TEST(WalRecoveryTrigger, OnlyTheExactWordsStartIt) {
  struct Case {
    Error error;
    bool expected;
  };
  const std::vector<Case> cases = {
      {Error("error returned from database: database disk image is malformed"), true},
      {Error("while executing migration 1: error returned from database: database corrupt"), true},
      {Error::wrap(Error("database disk image is malformed"), "outer"), true},
      {Error("error returned from database: Malformed page"), false},
      {Error("error returned from database: CORRUPT"), false},
      {Error("error returned from database: file is not a database"), false},
      // A refusal for want of a key never moves files, whatever its cause says.
      {Error::wrap(Error("the stored database key is malformed"), "no key", ErrorKind::Unavailable), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_attempt_wal_recovery(c.error), c.expected) << c.error.long_form();
  }
}

class RecoveryTest : public FakeStoreFixture {
 protected:
  fs::path folder() const { return dir_ / "data"; }
  fs::path db() const { return folder() / "pelko.sqlite"; }

  // A keyed database with `meetings` committed to the main file; with
  // `plaintext`, an unencrypted one of an installation whose credential store
  // fails (no key, so nothing can check the log's pages before the open).
  void create_with_meetings(int meetings, bool plaintext = false) {
    plaintext_ = plaintext;
    if (plaintext) {
      fs::create_directories(folder());
      (void)dbtest::open_raw(db(), std::nullopt);
      store_.fail_get();
    }
    auto m = DatabaseManager::open_with_recovery(folder(), with_store());
    ASSERT_TRUE(m) << m.error().long_form();
    dbtest::insert_kept_meetings(*(*m)->pool(), meetings);
    (*m)->cleanup();
    ASSERT_EQ(fs::file_size(dbtest::wal_of(db())), 0u);
  }

  // Leaves a write-ahead log behind as a crash would: `change` (by default a
  // rewrite of the migration bookkeeping pages, read at every open) and one
  // more meeting.
  void leave_wal_behind(const std::string& change = "UPDATE _schema_migrations SET execution_time = execution_time + 1; "
                                                    "UPDATE _schema_migrations SET execution_time = execution_time - 1") {
    auto conn = dbtest::open_raw(db(), plaintext_ ? std::nullopt : db_key(), /*keep_wal=*/true);
    ASSERT_TRUE(conn.execute_batch(change));
    ASSERT_TRUE(conn.execute(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-in-log', 'log', 'x', 'x')"));
  }

  bool plaintext_ = false;

  std::vector<fs::path> set_aside_in_folder() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename().string().find(".set-aside-") != std::string::npos) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RecoveryTest, ADamagedSchemaPageInTheLogIsSetAsideToo) {
  create_with_meetings(2);
  // Schema pages other than page 1 are read by the very first connection.
  leave_wal_behind("CREATE TABLE scratch_one (x TEXT); CREATE TABLE scratch_two (y TEXT)");
  dbtest::damage_wal_frames(dbtest::wal_of(db()));

  log::Capture capture;
  auto m = DatabaseManager::open_with_recovery(folder(), with_store());
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_EQ((*m)->set_aside_files().size(), 2u);
  EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE title = 'kept'").value_or(-1),
            2);
  // The pages were checked before any open: none read them.
  EXPECT_EQ(dbtest::count_lines(capture, "that do not decrypt with the database key (they are damaged); setting it "
                                         "aside with its index"),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture, "malformed"), 0u);
}

TEST_F(RecoveryTest, ADamagedLogIsSetAsideAndTheCommittedRowsOfTheMainFileRemain) {
  // Unencrypted, nothing checks the log's pages before the open: the open
  // meets the damage and recovery sets the log aside and tries again.
  create_with_meetings(3, /*plaintext=*/true);
  leave_wal_behind();
  dbtest::damage_wal_frames(dbtest::wal_of(db()), /*at=*/0);
  const std::string damaged_wal = dbtest::read_bytes(dbtest::wal_of(db()));
  ASSERT_TRUE(fs::exists(dbtest::shm_of(db())));

  log::Capture capture;
  auto m = DatabaseManager::open_with_recovery(folder(), with_store());
  ASSERT_TRUE(m) << m.error().long_form();

  // Both side files were moved, not deleted, and the log kept every byte.
  const auto& moved = (*m)->set_aside_files();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].original, dbtest::wal_of(db()));
  EXPECT_EQ(moved[1].original, dbtest::shm_of(db()));
  EXPECT_EQ(set_aside_in_folder().size(), 2u);
  EXPECT_EQ(moved[0].moved_to.parent_path(), folder());
  EXPECT_NE(moved[0].moved_to.filename().string().find("pelko.sqlite-wal.set-aside-"), std::string::npos);
  EXPECT_EQ(dbtest::read_bytes(moved[0].moved_to), damaged_wal);

  auto kept = (*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE title = 'kept'");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, 3);

  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: Database appears corrupted, likely due to "
                                         "orphaned WAL file. Attempting recovery..."),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: Error details: "), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "database disk image is malformed"), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: Set aside WAL file "), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: Set aside SHM file "), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::manager: Retrying database connection after WAL "
                                         "cleanup..."),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::manager: Database opened successfully after WAL "
                                         "recovery"),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture, "ERROR app_lib::database::manager: Database recovery set aside "), 1u);
}

TEST_F(RecoveryTest, AnOpenThatFailsAfterTheLogWasSetAsideNamesTheSetAsideFiles) {
  create_with_meetings(1);
  // Damage the bookkeeping table in the main file too, so the open fails
  // after the damaged log was set aside.
  std::int64_t root = 0;
  {
    auto conn = dbtest::open_raw(db(), db_key());
    root = conn.query_scalar<std::int64_t>("SELECT rootpage FROM sqlite_master WHERE name = '_schema_migrations'")
               .value_or(0);
    ASSERT_GT(root, 1);
  }
  leave_wal_behind();
  std::string main = dbtest::read_bytes(db());
  const std::size_t page = 4096;
  ASSERT_GE(main.size(), static_cast<std::size_t>(root) * page);
  for (std::size_t i = 0; i < 16; ++i) {
    auto& ch = main[(static_cast<std::size_t>(root) - 1) * page + 300 + i];
    ch = static_cast<char>(~ch);
  }
  dbtest::write_bytes(db(), main);
  dbtest::damage_wal_frames(dbtest::wal_of(db()));

  log::Capture capture;
  auto m = DatabaseManager::open_with_recovery(folder(), with_store());
  ASSERT_FALSE(m);
  const std::string text = m.error().long_form();
  EXPECT_EQ(text.rfind("the write-ahead log was set aside (pelko.sqlite-wal as " + folder().string() +
                           "/pelko.sqlite-wal.set-aside-",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("; kept for manual recovery) and the open failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("malformed"), std::string::npos) << text;
  // The codes SQLite gave travel through the migration runner, the manager
  // and the recovery's own context.
  ASSERT_TRUE(m.error().sqlite_codes()) << text;
  EXPECT_EQ(m.error().sqlite_codes()->primary, SQLITE_CORRUPT);
  EXPECT_EQ(m.error().sqlite_codes()->extended & 0xff, SQLITE_CORRUPT);
  EXPECT_EQ(set_aside_in_folder().size(), 2u);
  // Nothing was left to move: no second attempt.
  EXPECT_EQ(dbtest::count_lines(capture, "Retrying database connection after WAL cleanup..."), 0u);
  EXPECT_EQ(dbtest::count_lines(capture, "ERROR app_lib::database::manager: Database connection failed: "), 1u);
}

TEST_F(RecoveryTest, AMissingKeyLeavesTheSideFilesWhereTheyAre) {
  create_with_meetings(1);
  leave_wal_behind();
  const std::string wal = dbtest::read_bytes(dbtest::wal_of(db()));
  ASSERT_TRUE(store_.remove(secrets::service(), secrets::DB_KEY_ACCOUNT));

  log::Capture capture;
  auto m = DatabaseManager::open_with_recovery(folder(), with_store());
  ASSERT_FALSE(m);
  EXPECT_EQ(dbtest::count_lines(capture, "ERROR app_lib::database::manager: Database connection failed: error with "
                                         "configuration: local database is encrypted but its key is unavailable"),
            1u);
  EXPECT_EQ(dbtest::read_bytes(dbtest::wal_of(db())), wal);
  EXPECT_TRUE(set_aside_in_folder().empty());
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(RecoveryTest, FirstLaunchTest) {
  EXPECT_EQ(DatabaseManager::is_first_launch_in(folder()).value(), true);  // no folder at all
  EXPECT_FALSE(fs::exists(folder()));

  fs::create_directories(folder());
  dbtest::write_bytes(folder() / "pelko.db", "legacy");
  EXPECT_EQ(DatabaseManager::is_first_launch_in(folder()).value(), true);  // the legacy file plays no part

  dbtest::write_bytes(db(), "");
  EXPECT_EQ(DatabaseManager::is_first_launch_in(folder()).value(), false);

  // A failure other than "no such file" is an error, not a first launch.
  const fs::path not_a_folder = dir_ / "file";
  dbtest::write_bytes(not_a_folder, "x");
  auto broken = DatabaseManager::is_first_launch_in(not_a_folder);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().long_form(),
            "failed to check for the database file " + (not_a_folder / "pelko.sqlite").string() + ": Not a directory");
}

}  // namespace
}  // namespace pelko::database
