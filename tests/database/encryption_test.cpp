// The one-time conversion of a plaintext database to SQLCipher, on real files:
// what it carries across, what it leaves behind, and that every failure (and
// every interruption) leaves the plaintext database usable.

#include "database/encryption.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "database/manager.hpp"
#include "database_test_support.hpp"
#include "support/fault_injection.hpp"

namespace pelko::database {
namespace {

using dbtest::FakeStoreFixture;
namespace fs = std::filesystem;

const std::string kKey = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

bool all_zero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

// Rows of `notes` in the database, opened with the key or without one; -1
// when it does not open. Looking leaves the write-ahead log as it was.
std::int64_t note_count(const fs::path& db, const std::optional<std::string>& key) {
  sql::ConnectionOptions options;
  options.path = db;
  options.create_if_missing = false;
  if (key) options.key.emplace(*key);
  auto conn = sql::Connection::open(options);
  if (!conn) return -1;
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1);
}

class EncryptionTest : public FakeStoreFixture {
 protected:
  fs::path folder() const { return dir_ / "data"; }
  fs::path db() const { return folder() / "pelko.sqlite"; }
  fs::path backup() const { return encryption_backup_path(db()); }
  fs::path in_progress() const { return encryption_in_progress_path(db()); }

  // A plaintext database in WAL mode with `rows` notes and a search index;
  // with `rows_in_log`, the notes are committed to the log only.
  void make_plaintext(const fs::path& path, int rows, bool rows_in_log) {
    fs::create_directories(path.parent_path());
    auto conn = dbtest::open_raw(path, std::nullopt, rows_in_log);
    ASSERT_TRUE(
        conn.execute_batch("CREATE TABLE notes (n INTEGER, body TEXT);"
                           "CREATE VIRTUAL TABLE notes_fts USING fts5(body);"
                           "INSERT INTO notes_fts(notes_fts, rank) VALUES('secure-delete', 1);"));
    if (rows_in_log) {
      ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(conn.execute("INSERT INTO notes (n, body) VALUES (?, 'walnut grove')", i));
      ASSERT_TRUE(conn.execute("INSERT INTO notes_fts (body) VALUES ('walnut grove')"));
    }
    if (rows_in_log) {
      ASSERT_GT(fs::file_size(dbtest::wal_of(path)), 0u);
    }
  }

  Status convert(EncryptionOptions options = {}) {
    return encrypt_plaintext_database(db(), credentials::Secret(kKey), options);
  }

  void expect_no_side_files() {
    EXPECT_FALSE(present(backup()));
    EXPECT_FALSE(present(in_progress()));
    EXPECT_FALSE(present(dbtest::wal_of(db())));
    EXPECT_FALSE(present(dbtest::shm_of(db())));
  }
};

TEST_F(EncryptionTest, NothingIsTouchedWhenThereIsNoPlaintextDatabase) {
  fs::create_directories(folder());
  // No file: nothing is created.
  ASSERT_TRUE(convert());
  EXPECT_FALSE(present(db()));

  // Too short to be a database, and a database encrypted already: untouched.
  for (const std::string& bytes : {std::string("0123456789"), std::string()}) {
    dbtest::write_bytes(db(), bytes);
    ASSERT_TRUE(convert());
    EXPECT_EQ(dbtest::read_bytes(db()), bytes);
  }
  fs::remove(db());
  make_plaintext(db(), 3, false);
  ASSERT_TRUE(convert());
  const std::string encrypted = dbtest::read_bytes(db());
  log::Capture capture;
  ASSERT_TRUE(convert());
  EXPECT_EQ(dbtest::read_bytes(db()), encrypted);
  EXPECT_EQ(dbtest::count_lines(capture, "app_lib::database::encryption"), 0u);
}

TEST_F(EncryptionTest, RowsOnlyInThePlaintextLogSurviveAndEveryPlaintextCopyIsWiped) {
  make_plaintext(db(), 25, /*rows_in_log=*/true);
  // A second name for the plaintext file shows what happens to its bytes
  // after it was moved aside: they are overwritten, not merely unlinked.
  const fs::path witness = dir_ / "witness";
  fs::create_hard_link(db(), witness);

  log::Capture capture;
  ASSERT_TRUE(convert());

  EXPECT_FALSE(dbtest::has_plaintext_header(db()));
  EXPECT_EQ(note_count(db(), kKey), 25);
  EXPECT_EQ(note_count(db(), std::nullopt), -1);
  expect_no_side_files();
  const std::string witnessed = dbtest::read_bytes(witness);
  EXPECT_GT(witnessed.size(), 0u);
  EXPECT_TRUE(all_zero(witnessed));

  // The search index came across and still answers.
  sql::ConnectionOptions options;
  options.path = db();
  options.key.emplace(kKey);
  auto conn = sql::Connection::open(options);
  ASSERT_TRUE(conn);
  EXPECT_EQ(
      conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'walnut'").value_or(-1),
      25);

  const std::string d = db().string();
  const std::vector<std::string> expected = {
      "INFO app_lib::database::encryption: Detected a plaintext database at " + d +
          "; performing one-time SQLCipher encryption",
      "INFO app_lib::database::encryption: Checkpointed plaintext WAL into " + d + " before encryption",
      "INFO app_lib::database::encryption: Database encrypted with SQLCipher and verified; plaintext backup and stale "
      "WAL/SHM removed (the OS-keychain key is now required to read it)",
  };
  std::vector<std::string> ours;
  for (const auto& l : capture.lines()) {
    if (l.find("app_lib::database::encryption") != std::string::npos) ours.push_back(l);
  }
  EXPECT_EQ(ours, expected);
}

TEST_F(EncryptionTest, PathsWithQuotesAndSqlCharactersAreAttachedAsParameters) {
  for (const char* name : {"it's mine", "quote'' twice", "semi;colon -- dash", "x' AS evil KEY '"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / name / "pelko.sqlite";
    make_plaintext(path, 4, true);
    auto done = encrypt_plaintext_database(path, credentials::Secret(kKey));
    ASSERT_TRUE(done) << done.error().long_form();
    EXPECT_EQ(note_count(path, kKey), 4);
    EXPECT_FALSE(present(encryption_backup_path(path)));
  }
}

// Each step of the conversion fails once, through the file operations it
// makes or SQLite's opening of a file; every failure leaves the plaintext
// database in place and complete, the manager opens it without a key for the
// run, and the next open converts it.
TEST_F(EncryptionTest, AFailureAtEachStepLeavesThePlaintextDatabaseUsable) {
  using Op = testing::HookedFileOperations::Op;
  const std::string d = db().string(), i = in_progress().string(), b = backup().string();
  const fs::path journal = fs::path(i + "-journal");

  // The faults of one step: an open SQLite refuses, and a file-operation hook.
  struct Faults {
    testing::OpenFaults::Hook open;
    testing::HookedFileOperations::Hook files;
  };
  // Fails the first open of `path` once `armed` says so.
  auto fail_open_once = [](fs::path path, std::shared_ptr<bool> armed = std::make_shared<bool>(true)) {
    return [path, armed, done = std::make_shared<bool>(false)](const fs::path& opened) {
      if (opened != path || !*armed || *done) return SQLITE_OK;
      *done = true;
      return SQLITE_CANTOPEN;
    };
  };
  struct Step {
    std::string name;
    std::string message;  // the start of the error's long form
    std::function<Faults()> faults;
    bool stale_copy = false;
  };
  const std::vector<Step> steps = {
      {"checkpoint", "failed to open plaintext database " + d + " to checkpoint its WAL: ",
       [&] { return Faults{fail_open_once(db()), {}}; }},
      {"remove a stale copy", "failed to remove stale in-progress cipher file " + i + ": injected failure",
       [&] { return Faults{{}, testing::HookedFileOperations::fail(Op::Remove, in_progress(), 1)}; }, true},
      {"create", "failed to create the encrypted database " + i + ": ",
       [&] { return Faults{fail_open_once(in_progress()), {}}; }},
      {"attach", "failed to ATTACH the plaintext database " + d + ": ",
       [&] {
         // The plaintext file's open after the copy's is the ATTACH.
         auto copy_opened = std::make_shared<bool>(false);
         auto attach = fail_open_once(db(), copy_opened);
         return Faults{[=, this](const fs::path& opened) {
                         if (opened == in_progress()) *copy_opened = true;
                         return attach(opened);
                       },
                       {}};
       }},
      {"export", "sqlcipher_export failed — the SQLite build may not be SQLCipher-enabled (",
       [&] { return Faults{fail_open_once(journal), {}}; }},
      {"flush the copy", "failed to flush the encrypted database " + i + ": injected failure",
       [&] { return Faults{{}, testing::HookedFileOperations::fail(Op::Sync, in_progress(), 1)}; }},
      {"check the result", "the exported database at " + i + " is still plaintext — encryption did not take effect",
       [&] {
         // As if the cipher had not taken effect: the copy starts like a
         // plaintext file when it is flushed.
         return Faults{{}, [this, done = std::make_shared<bool>(false)](Op op, const fs::path& from,
                                                                        const fs::path&) -> std::optional<Error> {
                         if (op != Op::Sync || from != in_progress() || *done) return std::nullopt;
                         *done = true;
                         std::string bytes = dbtest::read_bytes(in_progress());
                         bytes.replace(0, 16, std::string("SQLite format 3\0", 16));
                         dbtest::write_bytes(in_progress(), bytes);
                         return std::nullopt;
                       }};
       }},
      {"move aside", "failed to move the plaintext database " + d + " aside to " + b + ": injected failure",
       [&] { return Faults{{}, testing::HookedFileOperations::fail(Op::Rename, backup(), 1)}; }},
      {"promote", "failed to promote the encrypted database into " + d + ": injected failure",
       [&] { return Faults{{}, testing::HookedFileOperations::fail(Op::Rename, db(), 1)}; }},
      {"verify",
       "the newly encrypted database at " + d +
           " did not open with the key; restored the plaintext backup and aborted (fail closed)",
       [&] {
         // The promoted file's first open is the verification.
         auto promoted = std::make_shared<bool>(false);
         auto verify = fail_open_once(db(), promoted);
         return Faults{verify, [=, this](Op op, const fs::path& from, const fs::path& to) -> std::optional<Error> {
                         if (op == Op::Rename && from == in_progress() && to == db()) *promoted = true;
                         return std::nullopt;
                       }};
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fs::remove_all(folder());
    make_plaintext(db(), 6, /*rows_in_log=*/true);
    if (step.stale_copy) dbtest::write_bytes(in_progress(), "stale copy");

    testing::HookedFileOperations files;
    EncryptionOptions options;
    options.files = &files;
    {
      const Faults faults = step.faults();
      files.set_hook(faults.files);
      testing::OpenFaults open_faults(faults.open);
      auto failed = convert(options);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().long_form().rfind(step.message, 0), 0u) << failed.error().long_form();
    }

    // The database is the plaintext one, with every row; no backup is left.
    EXPECT_TRUE(dbtest::has_plaintext_header(db()));
    EXPECT_EQ(note_count(db(), std::nullopt), 6);
    EXPECT_FALSE(present(backup()));
    if (!step.stale_copy && step.name != "move aside") {
      EXPECT_FALSE(present(in_progress()));
    }

    // The manager opens it as plaintext for this run, and converts it at the
    // next open.
    {
      const Faults faults = step.faults();
      files.set_hook(faults.files);
      testing::OpenFaults open_faults(faults.open);
      ManagerOptions manager_options;
      manager_options.encryption.files = &files;
      if (step.stale_copy) dbtest::write_bytes(in_progress(), "stale copy");
      auto degraded = DatabaseManager::open(db(), folder() / "pelko.db", with_store(manager_options));
      ASSERT_TRUE(degraded) << degraded.error().long_form();
      EXPECT_FALSE((*degraded)->encrypted());
      EXPECT_EQ((*degraded)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 6);
      (*degraded)->cleanup();
    }

    auto converted = DatabaseManager::open(db(), folder() / "pelko.db", with_store());
    ASSERT_TRUE(converted) << converted.error().long_form();
    EXPECT_TRUE((*converted)->encrypted());
    EXPECT_EQ((*converted)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 6);
    (*converted)->cleanup();
    EXPECT_FALSE(present(backup()));
    EXPECT_FALSE(present(in_progress()));
  }
}

// The promotion fails and so does putting the plaintext back: the database
// lives only as the backup. No open may create an empty database beside it
// (whose conversion would then wipe the backup as stale): the open restores
// the backup, or refuses naming it while it cannot.
TEST_F(EncryptionTest, APlaintextThatCouldNotBePutBackIsRestoredNeverReplacedByAnEmptyDatabase) {
  using Op = testing::HookedFileOperations::Op;
  make_plaintext(db(), 6, /*rows_in_log=*/false);

  // Every rename onto the database name fails while the hook is in place.
  testing::HookedFileOperations files(testing::HookedFileOperations::fail(Op::Rename, db()));
  ManagerOptions options;
  options.encryption.files = &files;

  auto stuck = DatabaseManager::open(db(), folder() / "pelko.db", with_store(options));
  ASSERT_FALSE(stuck);
  const std::string text = stuck.error().long_form();
  EXPECT_NE(text.find("failed to promote the encrypted database into " + db().string()), std::string::npos) << text;
  EXPECT_NE(text.find("rename it to " + db().string() + " to restore it"), std::string::npos) << text;
  EXPECT_NE(text.find(backup().string()), std::string::npos) << text;
  EXPECT_FALSE(present(db()));
  EXPECT_EQ(note_count(backup(), std::nullopt), 6);

  // While the rename still fails, every open and the first-launch test refuse
  // with the file to restore, and nothing appears under the database name.
  auto again = DatabaseManager::open(db(), folder() / "pelko.db", with_store(options));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().long_form().find("rename it to " + db().string() + " to restore it"), std::string::npos)
      << again.error().long_form();
  EXPECT_FALSE(present(db()));
  EXPECT_EQ(note_count(backup(), std::nullopt), 6);

  // Once renames work again the next open puts the plaintext back and
  // converts it, with every row.
  auto recovered = DatabaseManager::open(db(), folder() / "pelko.db", with_store());
  ASSERT_TRUE(recovered) << recovered.error().long_form();
  EXPECT_TRUE((*recovered)->encrypted());
  EXPECT_EQ((*recovered)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 6);
  (*recovered)->cleanup();
  EXPECT_FALSE(present(backup()));
  EXPECT_FALSE(present(in_progress()));
}

// SQLite's full-disk code is reported as a full disk, with the folder and the
// room the copy needs, never as a SQLite build without encryption.
TEST_F(EncryptionTest, AFullDiskDuringTheExportIsReportedAsAFullDisk) {
  make_plaintext(db(), 6, /*rows_in_log=*/false);
  const auto size = fs::file_size(db());
  const fs::path journal(in_progress().native() + "-journal");
  testing::OpenFaults full([&](const fs::path& opened) { return opened == journal ? SQLITE_FULL : SQLITE_OK; });
  auto failed = convert();
  ASSERT_FALSE(failed);
  const std::string text = failed.error().long_form();
  EXPECT_EQ(text.rfind("the disk is full: the encrypted copy of the database could not be written in " +
                           folder().string() + " (it needs about " + std::to_string(size) + " bytes free): ",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("SQLCipher-enabled"), std::string::npos) << text;
  EXPECT_EQ(note_count(db(), std::nullopt), 6);
  EXPECT_FALSE(present(in_progress()));
}

TEST_F(EncryptionTest, RealFileSystemFailuresAreReportedAndLeaveThePlaintext) {
  make_plaintext(db(), 3, false);

  // An in-progress name that cannot be removed.
  fs::create_directories(in_progress() / "occupied");
  auto stale = convert();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().long_form().rfind(
                "failed to remove stale in-progress cipher file " + in_progress().string() + ": ", 0),
            0u);
  EXPECT_EQ(note_count(db(), std::nullopt), 3);
  fs::remove_all(in_progress());

  // A backup name the plaintext cannot be moved to: the copy stays for the
  // next attempt, which removes it.
  fs::create_directories(backup() / "occupied");
  auto aside = convert();
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().long_form().rfind(
                "failed to move the plaintext database " + db().string() + " aside to " + backup().string() + ": ", 0),
            0u);
  EXPECT_TRUE(dbtest::has_plaintext_header(db()));
  EXPECT_TRUE(present(in_progress()));
  fs::remove_all(backup());

  ASSERT_TRUE(convert());
  EXPECT_EQ(note_count(db(), kKey), 3);
  expect_no_side_files();
}

// A reader holding a snapshot keeps the log from being truncated: the
// conversion is abandoned before anything is renamed.
TEST_F(EncryptionTest, ACheckpointThatCannotCompleteAbandonsTheConversion) {
  make_plaintext(db(), 5, /*rows_in_log=*/true);
  const auto wal_size = fs::file_size(dbtest::wal_of(db()));
  auto reader = dbtest::open_raw(db(), std::nullopt, /*keep_wal=*/true);
  ASSERT_TRUE(reader.execute_batch("BEGIN"));
  ASSERT_EQ(reader.query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 5);

  EncryptionOptions options;
  options.busy_timeout = std::chrono::milliseconds(50);
  auto failed = convert(options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().long_form().rfind("failed to checkpoint the plaintext WAL of " + db().string() +
                                                 " before encryption; the conversion was abandoned and the plaintext "
                                                 "database kept as it is: checkpoint incomplete (busy=1, ",
                                             0),
            0u)
      << failed.error().long_form();
  EXPECT_TRUE(dbtest::has_plaintext_header(db()));
  EXPECT_GE(fs::file_size(dbtest::wal_of(db())), wal_size);
  EXPECT_FALSE(present(backup()));
  EXPECT_FALSE(present(in_progress()));
  EXPECT_EQ(reader.query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 5);

  ASSERT_TRUE(reader.execute_batch("COMMIT"));
  { auto closing = std::move(reader); }
  ASSERT_TRUE(convert());
  EXPECT_EQ(note_count(db(), kKey), 5);
}

TEST_F(EncryptionTest, LeftoverCopiesOfAnEarlierAttemptAreReplacedAndTheBackupWiped) {
  make_plaintext(db(), 2, false);
  dbtest::write_bytes(backup(), "plaintext of an earlier attempt");
  const fs::path witness = dir_ / "witness";
  fs::create_hard_link(backup(), witness);
  dbtest::write_bytes(in_progress(), "half-written copy");

  ASSERT_TRUE(convert());
  EXPECT_EQ(note_count(db(), kKey), 2);
  expect_no_side_files();
  const std::string witnessed = dbtest::read_bytes(witness);
  EXPECT_EQ(witnessed.size(), std::string("plaintext of an earlier attempt").size());
  EXPECT_TRUE(all_zero(witnessed));
}

// The process ended after the plaintext was moved aside and before the
// encrypted copy took its name: the database must not look absent.
TEST_F(EncryptionTest, AnInterruptionBeforePromotionIsRolledBackBeforeTheFirstLaunchTest) {
  make_plaintext(db(), 7, false);
  fs::rename(db(), backup());
  dbtest::write_bytes(in_progress(), "encrypted copy, maybe incomplete");

  log::Capture capture;
  auto first = DatabaseManager::is_first_launch_in(folder());
  ASSERT_TRUE(first) << first.error().long_form();
  EXPECT_FALSE(*first);
  EXPECT_TRUE(dbtest::has_plaintext_header(db()));
  EXPECT_EQ(note_count(db(), std::nullopt), 7);
  EXPECT_FALSE(present(backup()));
  EXPECT_FALSE(present(in_progress()));
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::encryption: Restored the plaintext database " +
                                             db().string() + " from " + backup().string() +
                                             " left by an interrupted encryption; the conversion will be retried"),
            1u);

  // The next open converts it.
  auto m = DatabaseManager::open_with_recovery(folder(), with_store());
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_TRUE((*m)->encrypted());
  EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 7);
  (*m)->cleanup();
}

// The first-launch test may run (from a command of the page) while an open
// converts the database; it must never take the conversion's own moves for
// an interruption and undo them halfway.
TEST_F(EncryptionTest, AFirstLaunchTestDuringAConversionLeavesItAlone) {
  std::atomic<bool> stop{false};
  std::thread looker([&] {
    while (!stop) (void)DatabaseManager::is_first_launch_in(folder());
  });
  int failures = 0;
  for (int round = 0; round < 40 && failures == 0; ++round) {
    fs::remove(db());
    make_plaintext(db(), 3, false);
    if (!convert()) ++failures;
    if (note_count(db(), kKey) != 3) ++failures;
  }
  stop = true;
  looker.join();
  EXPECT_EQ(failures, 0);
}

// An open without the first-launch test recovers as well, before the legacy
// file of older versions could be copied over the missing name.
TEST_F(EncryptionTest, AnOpenRecoversAnInterruptionBeforeLookingForTheLegacyFile) {
  make_plaintext(db(), 4, false);
  fs::rename(db(), backup());
  make_plaintext(folder() / "pelko.db", 1, false);

  auto m = DatabaseManager::open(db(), folder() / "pelko.db", with_store());
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_TRUE((*m)->encrypted());
  EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 4);
  (*m)->cleanup();
  EXPECT_FALSE(present(backup()));
}

// The process ended after promotion but before the backup was wiped: the
// next open, holding the key, finishes the clean-up once the database opens.
TEST_F(EncryptionTest, AnInterruptionAfterPromotionIsFinishedWithTheKey) {
  make_plaintext(db(), 3, false);
  const std::string plaintext = dbtest::read_bytes(db());
  ASSERT_TRUE(convert());
  dbtest::write_bytes(backup(), plaintext);

  // A key that does not open the database keeps the backup.
  log::Capture capture;
  ASSERT_TRUE(encrypt_plaintext_database(db(), credentials::Secret(std::string(64, 'f'))));
  EXPECT_EQ(dbtest::read_bytes(backup()), plaintext);
  EXPECT_EQ(dbtest::count_lines(capture,
                                "WARN app_lib::database::encryption: Kept the plaintext backup " + backup().string()),
            1u);

  // The manager, with the right key, wipes it.
  store_.put(secrets::service(), secrets::DB_KEY_ACCOUNT, kKey);
  const fs::path witness = dir_ / "witness";
  fs::create_hard_link(backup(), witness);
  auto m = DatabaseManager::open(db(), folder() / "pelko.db", with_store());
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_TRUE((*m)->encrypted());
  EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM notes").value_or(-1), 3);
  (*m)->cleanup();
  EXPECT_FALSE(present(backup()));
  EXPECT_TRUE(all_zero(dbtest::read_bytes(witness)));
  EXPECT_EQ(dbtest::count_lines(
                capture, "INFO app_lib::database::encryption: Finished an interrupted encryption of " + db().string()),
            1u);
}

TEST_F(EncryptionTest, WipingNeverWritesThroughALink) {
  fs::create_directories(folder());
  const fs::path target = dir_ / "target";
  dbtest::write_bytes(target, "not ours");
  fs::create_symlink(target, folder() / "link");
  wipe_file(folder() / "link");
  EXPECT_FALSE(present(folder() / "link"));
  EXPECT_EQ(dbtest::read_bytes(target), "not ours");

  // A file longer than one write is zeroed to its end.
  const fs::path big = folder() / "big";
  dbtest::write_bytes(big, std::string(200'000, 'x'));
  fs::create_hard_link(big, dir_ / "big-witness");
  wipe_file(big);
  EXPECT_FALSE(present(big));
  const std::string witnessed = dbtest::read_bytes(dir_ / "big-witness");
  EXPECT_EQ(witnessed.size(), 200'000u);
  EXPECT_TRUE(all_zero(witnessed));
}

}  // namespace
}  // namespace pelko::database
