/*
 * Exercises the opening, key handling, conversion and closing of the local database on real files,
 * with a fake credential store in place of the system's. The key decision is first checked alone
 * as a table; the later tests then arrange files and store answers, open the database and inspect
 * the outcome. They judge it by the returned error, the bytes on disk, the store's entries and the
 * captured log lines. A log capture has to exist before the call it observes, and a database has
 * to be closed before its bytes are compared or it is opened afresh.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "database/manager.hpp"
#include "database/migrations/migration.hpp"
#include "database/encryption.hpp"
#include "database_test_support.hpp"
#include "support/fault_injection.hpp"

namespace pelko::database {
namespace {

using dbtest::FakeStoreFixture;
namespace fs = std::filesystem;

// The key rule of the open, every combination once.
TEST(KeyDecisionRule, EveryStoreAnswerAgainstEveryFileState) {
  using enum StoredKey;
  using F = DatabaseFile;
  using D = KeyDecision;
  struct Case {
    StoredKey stored;
    DatabaseFile file;
    KeyDecision expected;
  };
  // Four store answers against four file states make 4 x 4 = 16 rows. The compiler does not check
  // that the table is complete, so a new value in either enum needs its rows added by hand.
  const Case cases[] = {
      // A stored key is always used: a new database is keyed with it, a
      // plaintext one encrypted with it, an encrypted one opened with it.
      {Present, F::Missing, D::Use},
      {Present, F::Plaintext, D::Use},
      {Present, F::PlaintextFromLegacy, D::Use},
      {Present, F::Encrypted, D::Use},
      // A new key only where no encrypted data can depend on the old one.
      {Absent, F::Missing, D::Generate},
      {Absent, F::Plaintext, D::Generate},
      {Absent, F::PlaintextFromLegacy, D::Generate},
      {Absent, F::Encrypted, D::Refuse},
      // A store that fails never creates a new unencrypted database; only a
      // plaintext database that already existed stays usable.
      {Unreadable, F::Missing, D::Refuse},
      {Unreadable, F::Plaintext, D::OpenPlaintext},
      {Unreadable, F::PlaintextFromLegacy, D::Refuse},
      {Unreadable, F::Encrypted, D::Refuse},
      {Malformed, F::Missing, D::Refuse},
      {Malformed, F::Plaintext, D::OpenPlaintext},
      {Malformed, F::PlaintextFromLegacy, D::Refuse},
      {Malformed, F::Encrypted, D::Refuse},
  };
  for (const auto& c : cases) {
    // The casts are there because scoped enums cannot be streamed; the numbers in a failure
    // message are the underlying enum values.
    EXPECT_EQ(decide_key(c.stored, c.file), c.expected)
        << "stored " << static_cast<int>(c.stored) << ", file " << static_cast<int>(c.file);
  }
}

// Keeps the current and the legacy database side by side in one folder below the scratch
// directory. Several tests delete that folder and open again, so they also rely on the open to
// create it.
class ManagerTest : public FakeStoreFixture {
 protected:
  fs::path folder() const { return dir_ / "nested" / "data"; }
  fs::path db() const { return folder() / "pelko.sqlite"; }
  fs::path legacy() const { return folder() / "pelko.db"; }

  // Goes through with_store so that the open talks to a fake store. Tests that set
  // options.credentials themselves count on that store being the one asked.
  Result<std::shared_ptr<DatabaseManager>> open(ManagerOptions options = {}) {
    return DatabaseManager::open(db(), legacy(), with_store(options));
  }

  // A database file keyed with the store's key, closed cleanly.
  void create_encrypted() {
    // The cleanup checkpoints the log into the main file, so that bytes read afterwards hold the
    // whole database.
    auto m = open();
    ASSERT_TRUE(m) << m.error().long_form();
    (*m)->cleanup();
  }

  // A plaintext SQLite file with one table of `rows` rows.
  void create_plaintext(const fs::path& path, int rows, bool leave_rows_in_wal = false) {
    // SQLite creates a missing file but not its parent directories.
    fs::create_directories(path.parent_path());
    auto conn = dbtest::open_raw(path, std::nullopt, leave_rows_in_wal);
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE legacy_notes (n INTEGER)"));
    if (leave_rows_in_wal) {
      // Moves the new table into the main file and empties the log, so the rows inserted next
      // exist only in the log. A copy of the main file alone would then have the table but 0 rows.
      ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(conn.execute("INSERT INTO legacy_notes (n) VALUES (?)", i));
  }
};

TEST_F(ManagerTest, FirstOpenCreatesAKeyedMigratedDatabaseWithConfiguredConnections) {
  auto m = open();
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_TRUE((*m)->encrypted());

  // The store began without a key, so the one found here was made and saved by the open.
  auto key = db_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(sql::Key::well_formed(*key));
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_FALSE(dbtest::has_plaintext_header(db()));

  auto& pool = *(*m)->pool();
  // Comparing with the list of migrations, not with a fixed number, means a new migration needs no
  // change here.
  auto applied = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM _schema_migrations WHERE success = 1");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, static_cast<std::int64_t>(migrations::all_migrations().size()));

  // Every connection of the pool, not just the first, is configured alike.
  std::vector<sql::PooledConnection> held;
  // Each connection is kept in the vector, because one given back could be handed out again and
  // the loop would check the same connection three times.
  for (int i = 0; i < 3; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->query_scalar<std::string>("PRAGMA journal_mode").value_or(""), "wal");
    EXPECT_EQ((*c)->query_scalar<int>("PRAGMA foreign_keys").value_or(-1), 1);
    EXPECT_EQ((*c)->query_scalar<int>("PRAGMA secure_delete").value_or(-1), 1);
    EXPECT_EQ((*c)->query_scalar<int>("PRAGMA busy_timeout").value_or(-1), 15000);
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool.size(), 3u);

  // The file opens with the stored key and with nothing else.
  sql::ConnectionOptions keyless;
  keyless.path = db();
  // Otherwise a wrong path would quietly produce a new empty database, and the open would succeed.
  keyless.create_if_missing = false;
  auto plain = sql::Connection::open(keyless);
  ASSERT_FALSE(plain);
  // Without the key the first page is unreadable as a SQLite header, which SQLite reports in these
  // words.
  EXPECT_EQ(plain.error().text(), "error returned from database: file is not a database");
}

// A first start killed while the new database is being built leaves no
// database: the next start is a first launch again, and the database it
// builds has everything a new one holds.
TEST_F(ManagerTest, ADatabaseKilledDuringCreationIsAbsentAtTheNextStart) {
  const auto write_contents = [](sql::Pool& pool) {
    ASSERT_TRUE(pool.execute(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('sample', 'Sample', 'x', 'x')"));
  };
  // The second pass commits a row before the child dies, so even a filled but unfinished database
  // must not appear under the final name.
  for (const bool after_contents : {false, true}) {
    SCOPED_TRACE(after_contents ? "killed after the contents" : "killed before the contents");
    fs::remove_all(folder());
    // The child runs the interrupted open in its own process, so its death leaves the parent's
    // test state alone. It ends with _exit, which skips destructors and exit handlers: no cleanup
    // runs on the half-built database, and the child does not tear down the shared scratch folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ManagerOptions options;
      options.fresh_contents = [&](sql::Pool& pool) {
        if (after_contents) write_contents(pool);
        ::_exit(9);  // as a kill would end it: nothing after this runs
      };
      (void)open(options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 9 proves that the open reached the contents hook. A status of 0 would mean that it
    // returned without getting there, and the checks below would then say nothing about an
    // interrupted creation.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

    // The build goes on under creation_path, so the final name stays free until the database is
    // complete.
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_TRUE(DatabaseManager::is_first_launch_in(folder()).value());

    ManagerOptions options;
    options.fresh_contents = write_contents;
    auto m = open(options);
    ASSERT_TRUE(m) << m.error().long_form();
    // Exactly one row: the contents were written by this open, even though an earlier attempt had
    // been cut short.
    EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(-1), 1);
    (*m)->cleanup();
    // What the killed attempt left under the creation name must be gone too, its log included, or
    // it could be mixed into a later build.
    EXPECT_FALSE(fs::exists(creation_path(db())));
    EXPECT_FALSE(fs::exists(fs::path(creation_path(db()).native() + "-wal")));
  }
}

TEST_F(ManagerTest, ReopenUsesTheStoredKeyAndFindsTheData) {
  {
    auto m = open();
    ASSERT_TRUE(m) << m.error().long_form();
    ASSERT_TRUE((*m)->pool()->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('meeting-1', 't', 'x', 'x')"));
    (*m)->cleanup();
  }
  // The first open had to save a key; resetting the counts makes the check below speak of the
  // second open alone.
  store_.reset_calls();
  auto again = open();
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_TRUE((*again)->encrypted());
  EXPECT_EQ((*again)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(-1), 1);
  // No write and still one entry mean the stored key was reused. Replacing it would make the
  // existing file unreadable.
  EXPECT_EQ(store_.calls().set, 0);
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(ManagerTest, AKeyThatDoesNotFitFailsAtTheFirstConnection) {
  create_encrypted();
  // The value has the form of a key but is not the one the file was encrypted with, so it passes
  // the form check and fails only when the first page is read.
  store_.put(secrets::service(), secrets::DB_KEY_ACCOUNT, std::string(64, 'a'));
  auto m = open();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().long_form(), "error returned from database: file is not a database");
  EXPECT_EQ(m.error().sqlite_codes(), (SqliteCodes{SQLITE_NOTADB, SQLITE_NOTADB}));
  // Recovering the log cannot help against a wrong key, so this error must not lead there.
  EXPECT_FALSE(should_attempt_wal_recovery(m.error()));

  // The same failure keeps its codes through the start-up step's context.
  auto recovered = DatabaseManager::open_with_recovery(folder(), with_store());
  // Only the codes are compared, since the start-up step adds its own context to the text.
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().sqlite_codes(), (SqliteCodes{SQLITE_NOTADB, SQLITE_NOTADB}));
}

// Without a key, a new database is never created as plaintext: the open stops
// with an error naming the credential store and leaves no database file.
TEST_F(ManagerTest, NoKeyNeverCreatesANewUnencryptedDatabase) {
  struct Case {
    const char* name;
    std::function<void(pelko::testing::FakeCredentialBackend&)> arrange;
    bool with_legacy;
  };
  // In the first two cases and the last the store cannot be read, and in the fourth its entry is
  // unusable. The third differs: the store answers that it has no key, and it is the saving of a
  // new one that fails. A database made with that key could not be opened at the next start.
  const std::vector<Case> cases = {
      {"store unreachable", [](auto& s) { s.fail_get(); }, false},
      {"store locked", [](auto& s) { s.lock(); }, false},
      {"new key refused", [](auto& s) { s.fail_set(); }, false},
      {"stored key malformed",
       [](auto& s) { s.put(secrets::service(), secrets::DB_KEY_ACCOUNT, "not-a-key"); }, false},
      {"legacy file, store unreachable", [](auto& s) { s.fail_get(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, so that its files cannot change the file state this one
    // is meant to have.
    fs::remove_all(folder());
    pelko::testing::FakeCredentialBackend store;
    c.arrange(store);
    std::string legacy_bytes;
    if (c.with_legacy) {
      create_plaintext(legacy(), 3);
      // Taken after the helper has closed its connection, to compare byte for byte once the open
      // was refused.
      legacy_bytes = dbtest::read_bytes(legacy());
    }
    const auto entries_before = store.size();

    ManagerOptions options;
    options.credentials = &store;
    auto m = open(options);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::Unavailable);
    const std::string text = m.error().long_form();
    // With a start position of 0, rfind can match only at index 0, so this tests that the text
    // begins with the phrase. What follows it depends on the case.
    EXPECT_EQ(text.rfind("error with configuration: no database key could be obtained from the OS credential store",
                         0),
              0u)
        << text;
    EXPECT_FALSE(should_attempt_wal_recovery(m.error()));
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_FALSE(fs::exists(dbtest::wal_of(db())));
    // The legacy file is copied under this name on its way to the database path; a refused open
    // must not leave such a plaintext copy behind.
    EXPECT_FALSE(fs::exists(fs::path(db().native() + ".legacy-copy")));
    // In the malformed case this count is 1, in the others 0: the bad entry is neither removed nor
    // joined by a new one.
    EXPECT_EQ(store.size(), entries_before);
    if (c.with_legacy) {
      EXPECT_EQ(dbtest::read_bytes(legacy()), legacy_bytes);
    }
  }
}

TEST_F(ManagerTest, AnEncryptedDatabaseWithoutItsKeyIsRefusedUntouched) {
  create_encrypted();
  const std::string bytes = dbtest::read_bytes(db());
  const std::string expected =
      "error with configuration: local database is encrypted but its key is unavailable (the OS keychain is locked, "
      "or the 'db-key' entry is missing); refusing to open — retry once the keychain is unlocked, or restore the key";

  // Variant 0 is an empty store, 1 a locked one and 2 a stored value that is too short for a key.
  // They reach the refusal by different store answers but must give the same message.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    pelko::testing::FakeCredentialBackend store;
    if (variant == 1) store.lock();
    if (variant == 2) store.put(secrets::service(), secrets::DB_KEY_ACCOUNT, "short");
    const auto entries_before = store.size();
    ManagerOptions options;
    options.credentials = &store;
    auto m = open(options);
    ASSERT_FALSE(m);
    // message() is compared and not long_form(), because the cause that would be appended differs
    // between the variants.
    EXPECT_EQ(m.error().message(), expected);
    EXPECT_EQ(m.error().kind(), ErrorKind::Unavailable);
    // Why the store gave no key travels with the refusal: none when the entry
    // is missing, the store's failure when it is locked or the key malformed.
    EXPECT_EQ(m.error().cause() != nullptr, variant != 0) << m.error().long_form();
    EXPECT_EQ(store.size(), entries_before);
    // A new key could not decrypt the old file, and saving it might hide that the right one is
    // missing.
    EXPECT_EQ(store.calls().set, 0);
    EXPECT_EQ(dbtest::read_bytes(db()), bytes);
  }
}

TEST_F(ManagerTest, AnExistingPlaintextDatabaseStillOpensWithoutAKey) {
  create_plaintext(db(), 2);
  // The store fails on reading, and the file is plaintext and not from the legacy path: the one
  // file state where the decision table allows OpenPlaintext.
  store_.fail_get();
  log::Capture capture;
  auto m = open();
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_FALSE((*m)->encrypted());
  EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM legacy_notes").value_or(-1), 2);
  // The two checks match the start and the end of the message and leave out the store's error
  // between the parentheses.
  EXPECT_EQ(dbtest::count_lines(capture, "ERROR app_lib::database::manager: DB encryption key unavailable ("), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "); opening the local database UNENCRYPTED (plaintext at rest) for now — "
                                         "will retry acquiring the key and encrypting on the next launch."),
            1u);
}

// A plaintext database is converted during the open and opened keyed; when
// the conversion fails, it opens as plaintext for this run and the key stays
// stored for the next start.
TEST_F(ManagerTest, APlaintextDatabaseIsEncryptedAtOpenOrOpensAsPlaintextWhenThatFails) {
  create_plaintext(db(), 1);
  log::Capture capture;
  // The copy's journal cannot be opened, so the export fails.
  const fs::path journal(encryption_in_progress_path(db()).native() + "-journal");
  // The fault lives only inside the lambda and is gone when it returns, so the second open below
  // runs without it. It hits one path, the journal of the encrypted copy, and the original
  // database stays readable.
  auto m = [&] {
    testing::OpenFaults faults([&](const fs::path& opened) { return opened == journal ? SQLITE_CANTOPEN : SQLITE_OK; });
    return open();
  }();
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_FALSE((*m)->encrypted());
  // The key was saved although the conversion failed. The next open therefore finds a present key
  // and a plaintext file, which is the "use" case, and tries the conversion again.
  EXPECT_TRUE(db_key());
  EXPECT_EQ(dbtest::count_lines(capture, "ERROR app_lib::database::manager: At-rest DB encryption conversion FAILED ("
                                         "sqlcipher_export failed"),
            1u);
  // A failed conversion must leave the original in place and not swap in a partial copy.
  EXPECT_TRUE(dbtest::has_plaintext_header(db()));
  (*m)->cleanup();

  auto converted = open();
  ASSERT_TRUE(converted) << converted.error().long_form();
  EXPECT_TRUE((*converted)->encrypted());
  EXPECT_FALSE(dbtest::has_plaintext_header(db()));
  // The single row written before the failed attempt has survived both opens.
  EXPECT_EQ((*converted)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM legacy_notes").value_or(-1), 1);
}

// The takeover carries the rows committed to the legacy write-ahead log, and
// once the encrypted copy is verified the legacy file and its side files are
// wiped: no file of the data folder holds the legacy data in the clear.
TEST_F(ManagerTest, TheLegacyCopyCarriesRowsCommittedToItsWriteAheadLogThenTheLegacyFileIsWiped) {
  create_plaintext(legacy(), 3, /*leave_rows_in_wal=*/true);
  {
    // Closing the last connection normally checkpoints and deletes the log; keep_wal prevents
    // that, so the marker row stays in the log like the three rows before it.
    auto conn = dbtest::open_raw(legacy(), std::nullopt, /*keep_wal=*/true);
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE meetings_marker (title TEXT)"));
    ASSERT_TRUE(conn.execute("INSERT INTO meetings_marker (title) VALUES (?)", "LEGACY-MARKER-7f3a9c"));
  }
  // If the log were empty here, a copy that ignored it would pass the row checks below.
  ASSERT_GT(fs::file_size(dbtest::wal_of(legacy())), 0u) << "the rows should still be in the legacy log";

  log::Capture capture;
  auto m = open();
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_TRUE((*m)->encrypted());
  // These three rows were never in the legacy main file, so finding them shows that the log was
  // taken over with it.
  EXPECT_EQ((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM legacy_notes").value_or(-1), 3);
  EXPECT_EQ((*m)->pool()->query_scalar<std::string>("SELECT title FROM meetings_marker").value_or(""),
            "LEGACY-MARKER-7f3a9c");
  (*m)->cleanup();
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::manager: Copying database from " +
                                             legacy().string() + " to " + db().string()),
            1u);
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::manager: Wiped and removed the legacy plaintext "
                                         "database " + legacy().string()),
            1u);
  // The side files count as well: the log held the rows in the clear, and removing only the main
  // file would leave them on disk.
  for (const auto& path : {legacy(), dbtest::wal_of(legacy()), fs::path(legacy().native() + "-shm")}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_FALSE(fs::exists(fs::path(db().native() + ".legacy-copy")));
  // Searches the raw bytes of each remaining file. SQLite stores text unchanged in an unencrypted
  // file, so a leftover copy would show the marker, whereas the encrypted database does not.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(dbtest::read_bytes(entry.path()).find("LEGACY-MARKER-7f3a9c"), std::string::npos) << entry.path();
  }
}

// When the copy could not be encrypted, the legacy file stays as it was.
TEST_F(ManagerTest, TheLegacyFileIsKeptWhenItsCopyIsNotEncrypted) {
  create_plaintext(legacy(), 2);
  const std::string legacy_bytes = dbtest::read_bytes(legacy());
  log::Capture capture;
  // Makes the export fail as in the conversion test, but here the plaintext being converted is the
  // copy of the legacy file.
  const fs::path journal(encryption_in_progress_path(db()).native() + "-journal");
  auto m = [&] {
    testing::OpenFaults faults([&](const fs::path& opened) { return opened == journal ? SQLITE_CANTOPEN : SQLITE_OK; });
    return open();
  }();
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_FALSE((*m)->encrypted());
  (*m)->cleanup();
  // As long as no encrypted copy exists, the legacy file must survive unchanged, byte for byte.
  EXPECT_EQ(dbtest::read_bytes(legacy()), legacy_bytes);
  EXPECT_EQ(dbtest::count_lines(capture, "Kept the legacy plaintext database"), 1u);
}

TEST_F(ManagerTest, WithBothFilesPresentTheLegacyFileIsIgnored) {
  create_encrypted();
  create_plaintext(legacy(), 3);
  log::Capture capture;
  auto m = open();
  ASSERT_TRUE(m) << m.error().long_form();
  EXPECT_EQ(dbtest::count_lines(capture, "Copying database from"), 0u);
  // The result must be an error because the table does not exist. A copied but empty table would
  // give a count of 0, which is a success and would fail this check.
  EXPECT_FALSE((*m)->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM legacy_notes"));
}

TEST_F(ManagerTest, TheEleventhAcquirerTimesOut) {
  ManagerOptions options;
  // Shortens the wait of the last acquirer, which is certain to run out.
  options.acquire_timeout = std::chrono::milliseconds(200);
  auto m = open(options);
  ASSERT_TRUE(m) << m.error().long_form();
  auto& pool = *(*m)->pool();

  std::vector<sql::PooledConnection> held;
  // Ten connections are the pool's limit under these options. All are held, so the next caller has
  // to wait for one to come back.
  for (int i = 0; i < 10; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c) << "connection " << i << ": " << c.error().text();
    held.push_back(std::move(*c));
  }
  auto eleventh = pool.acquire();
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().text(), "pool timed out while waiting for an open connection");

  // Destroying the handle returns its connection, so the next acquire succeeds; the limit counts
  // connections in use, not those ever handed out.
  held.pop_back();
  EXPECT_TRUE(pool.acquire());
}

TEST_F(ManagerTest, CleanupTruncatesTheWriteAheadLogAndClosesThePool) {
  auto m = open();
  ASSERT_TRUE(m) << m.error().long_form();
  auto& pool = *(*m)->pool();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 't', 'x', 'x')",
                             "meeting-" + std::to_string(i)));
  }
  // The log must hold something first, or a size of 0 after the cleanup would prove nothing.
  ASSERT_GT(fs::file_size(dbtest::wal_of(db())), 0u);

  // A connection outside the pool keeps the log file in place after the pool
  // closes, so its size tells what the checkpoint did.
  auto outside = dbtest::open_raw(db(), db_key());
  log::Capture capture;
  (*m)->cleanup();

  ASSERT_TRUE(fs::exists(dbtest::wal_of(db())));
  EXPECT_EQ(fs::file_size(dbtest::wal_of(db())), 0u);
  const auto lines = capture.lines();
  const std::vector<std::string> expected = {
      "INFO app_lib::database::manager: Starting database cleanup...",
      "INFO app_lib::database::manager: WAL checkpoint completed successfully",
      "INFO app_lib::database::manager: Database connection pool closed",
  };
  // Other modules may log during the cleanup, so only the manager's lines are kept. Comparing the
  // whole list also fixes their order: checkpoint first, then the close.
  std::vector<std::string> ours;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(ours),
               [](const std::string& l) { return l.find("app_lib::database::manager") != std::string::npos; });
  EXPECT_EQ(ours, expected);

  // The manager still owns the closed pool, which keeps this reference valid; acquiring fails at
  // once with its own error and not with a timeout.
  auto after = pool.acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "attempted to acquire a connection on a closed pool");
  // The log is empty by now, so the 20 rows are read from the main file: the checkpoint moved them
  // before truncating.
  EXPECT_EQ(outside.query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(-1), 20);
}

TEST_F(ManagerTest, ACheckpointThatAReaderKeepsFromTruncatingIsNotReportedAsDone) {
  ManagerOptions options;
  // Bounds how long the checkpoint waits for the reader below.
  options.busy_timeout = std::chrono::milliseconds(50);
  auto m = open(options);
  ASSERT_TRUE(m) << m.error().long_form();
  ASSERT_TRUE(
      (*m)->pool()->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'x', 'x')"));

  auto reader = dbtest::open_raw(db(), db_key());
  ASSERT_TRUE(reader.execute_batch("BEGIN"));
  // The BEGIN alone takes no snapshot; this read does, and it is what stops the log from being
  // truncated.
  ASSERT_EQ(reader.query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(-1), 1);

  log::Capture capture;
  (*m)->cleanup();
  EXPECT_EQ(dbtest::count_lines(capture, "WAL checkpoint completed successfully"), 0u);
  // The failed checkpoint is only a warning, and the pool must be closed all the same.
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: WAL checkpoint failed (non-fatal): "), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "Database connection pool closed"), 1u);
  ASSERT_TRUE(reader.execute_batch("COMMIT"));
}

TEST_F(ManagerTest, CleanupIsBoundedWhenAConnectionIsStillHeld) {
  ManagerOptions options;
  options.close_timeout = std::chrono::milliseconds(100);
  auto m = open(options);
  ASSERT_TRUE(m) << m.error().long_form();
  // This handle stays alive through both cleanups, so the pool cannot finish closing and the 100
  // ms limit has to end the wait.
  auto held = (*m)->pool()->acquire();
  ASSERT_TRUE(held);

  log::Capture capture;
  (*m)->cleanup();
  EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: Database connection pool did not close "
                                         "within 100 ms"),
            1u);
  // The cleanup must not claim a close that did not happen within the limit.
  EXPECT_EQ(dbtest::count_lines(capture, "Database connection pool closed"), 0u);

  (*m)->cleanup();  // runs once
  // Still one start line after two calls, so the second returned before doing any work.
  EXPECT_EQ(dbtest::count_lines(capture, "Starting database cleanup..."), 1u);
}

TEST_F(ManagerTest, HeaderProbe) {
  fs::create_directories(folder());
  const fs::path missing = folder() / "missing";
  // Ten bytes are fewer than the 16 of a SQLite header; the probe must answer false and not treat
  // the short read as an error.
  const fs::path short_file = folder() / "short";
  dbtest::write_bytes(short_file, "0123456789");
  const fs::path plain = folder() / "plain.sqlite";
  // No rows, but the helper still creates a table, which is enough for SQLite to write the header.
  create_plaintext(plain, 0);
  create_encrypted();

  EXPECT_EQ(is_plaintext_sqlite(missing).value(), false);
  EXPECT_EQ(is_plaintext_sqlite(short_file).value(), false);
  EXPECT_EQ(is_plaintext_sqlite(plain).value(), true);
  EXPECT_EQ(is_plaintext_sqlite(db()).value(), false);

  // A directory can be opened for reading but not read, so it gives an error, unlike the missing
  // file above, which is a plain false.
  auto dir = is_plaintext_sqlite(folder());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().long_form(), "failed to read header of " + folder().string() + ": Is a directory");
}

// An empty file lost the meetings it held: it is never filled with a new,
// empty database, whether or not a key is stored; a log beside it, which may
// hold every page, is read.
TEST_F(ManagerTest, AZeroLengthDatabaseIsRefusedAndLeftAsItIsWithOrWithoutAKey) {
  fs::create_directories(folder());
  // SQLite itself accepts a file of 0 bytes as an empty database, so the refusal has to come from
  // the manager's own check.
  dbtest::write_bytes(db(), "");
  // The pass without a key comes first, because the entry put in the second stays in the store.
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "a key is stored" : "no key is stored");
    if (key) store_.put(secrets::service(), secrets::DB_KEY_ACCOUNT, std::string(64, 'b'));
    auto refused = open();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().long_form().find("is empty (0 bytes): it holds none of your meetings"),
              std::string::npos)
        << refused.error().long_form();
    // Without a key the count stays 0, which shows that the refusal comes before a new key would
    // be saved.
    EXPECT_EQ(store_.size(), key ? 1u : 0u) << "no key was made for it";
    EXPECT_EQ(fs::file_size(db()), 0u);
  }
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  // C3 A9 is a complete UTF-8 sequence and passes through unchanged.
  EXPECT_EQ(path_text(fs::path("/data/caf\xC3\xA9/pelko.sqlite")), "/data/caf\xC3\xA9/pelko.sqlite");
  // FF cannot occur in UTF-8; that one byte becomes EF BF BD, the encoding of U+FFFD, and the text
  // after it is kept.
  EXPECT_EQ(path_text(fs::path("/data/bad\xFF/x")), "/data/bad\xEF\xBF\xBD/x");
  // C3 announces a second byte that never comes, so a sequence cut off at the end also gives one
  // replacement character.
  EXPECT_EQ(path_text(fs::path("/data/\xC3")), "/data/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelko::database
