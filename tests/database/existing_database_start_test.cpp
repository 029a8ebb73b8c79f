// The start of an existing database, with the real keyring (the test
// services' gnome-keyring) and real SQLCipher files: a write-ahead log written
// under another key never reaches the main file, a log whose frames SQLite
// ignores in part is kept as a copy, and a file that cannot be written or a
// full disk stops the start with a reason that says so.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <functional>

#include "database/manager.hpp"
#include "database/start_log.hpp"
#include "database_test_support.hpp"
#include "support/fake_credentials.hpp"
#include "support/file_mode.hpp"

namespace pelko::database {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOtherKey = "2222222222222222222222222222222222222222222222222222222222222222";

class ExistingDatabaseStart : public dbtest::RealKeyringFixture {
 protected:
  void SetUp() override {
    RealKeyringFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = dbtest::make_temp_dir();
  }
  void TearDown() override {
    if (manager_) manager_->cleanup();
    RealKeyringFixture::TearDown();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path folder() const { return dir_ / "data"; }
  fs::path db() const { return folder() / "pelko.sqlite"; }
  fs::path wal() const { return dbtest::wal_of(db()); }

  std::string key() const {
    auto stored = secrets::default_backend().get(secrets::service(), secrets::DB_KEY_ACCOUNT);
    EXPECT_TRUE(stored.is_present());
    return std::string(stored.secret().view());
  }

  // A database with `meetings` meetings, closed cleanly (its log empty).
  void create_with_meetings(int meetings) {
    auto m = DatabaseManager::open_with_recovery(folder());
    ASSERT_TRUE(m) << m.error().long_form();
    dbtest::insert_kept_meetings(*(*m)->pool(), meetings);
    ASSERT_TRUE((*m)->cleanup().complete());
  }

  std::int64_t count(const std::string& where) {
    return manager_->pool()
        ->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE " + where)
        .value_or(-1);
  }

  std::vector<fs::path> named(const std::string& part) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<DatabaseManager> manager_;
};

// How the foreign log is made: beside a restored copy, the log of another
// database, or of this very database re-encrypted under another key.
struct ForeignLog {
  const char* name;
  bool holds_first_page;
};

class ForeignLogTest : public ExistingDatabaseStart, public ::testing::WithParamInterface<ForeignLog> {};

TEST_P(ForeignLogTest, IsSetAsideAndNeverReachesTheMainFile) {
  create_with_meetings(3);
  const fs::path other = dir_ / "other.sqlite";
  if (GetParam().holds_first_page) {
    auto conn = dbtest::open_raw(other, std::string(kOtherKey), /*keep_wal=*/true);
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES (randomblob(6000))"));
  } else {
    {
      auto conn = dbtest::open_raw(db(), key());
      ASSERT_TRUE(conn.execute("ATTACH DATABASE ? AS other KEY \"x'" + std::string(kOtherKey) + "'\"",
                               other.native()));
      ASSERT_TRUE(conn.execute("SELECT sqlcipher_export('other')"));
      ASSERT_TRUE(conn.execute("DETACH DATABASE other"));
    }
    auto conn = dbtest::open_raw(other, std::string(kOtherKey), /*keep_wal=*/true);
    ASSERT_TRUE(conn.execute("UPDATE meetings SET title = 'gone' WHERE id = 'meeting-1'"));
  }
  const std::string foreign = dbtest::read_bytes(dbtest::wal_of(other));
  auto scan = scan_log(dbtest::wal_of(other));
  ASSERT_TRUE(scan && scan->usable_frames > 0);
  EXPECT_EQ(std::find(scan->pages.begin(), scan->pages.end(), 1u) != scan->pages.end(), GetParam().holds_first_page);
  dbtest::write_bytes(wal(), foreign);
  const std::string main_before = dbtest::read_bytes(db());

  log::Capture capture;
  auto m = DatabaseManager::open_with_recovery(folder());
  ASSERT_TRUE(m) << m.error().long_form();
  manager_ = *m;
  EXPECT_EQ(count("title = 'kept'"), 3);
  ASSERT_TRUE(manager_->cleanup().complete());
  manager_.reset();

  EXPECT_EQ(dbtest::read_bytes(db()), main_before) << "the main file changed";
  const auto moved = named("pelko.sqlite-wal.set-aside-");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(dbtest::read_bytes(moved[0]), foreign);
  EXPECT_TRUE(named(".copy-").empty());
  EXPECT_TRUE(named(".check-").empty());
  EXPECT_EQ(dbtest::count_lines(capture, "do not decrypt with the database key (it was written under another key, or is damaged)"),
            1u);

  // Later starts open the same, readable database.
  auto again = DatabaseManager::open_with_recovery(folder());
  ASSERT_TRUE(again) << again.error().long_form();
  manager_ = *again;
  EXPECT_EQ(count("title = 'kept'"), 3);
  EXPECT_TRUE(manager_->set_aside_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Start, ForeignLogTest,
                         ::testing::Values(ForeignLog{"AnotherDatabase", true}, ForeignLog{"ThisDatabaseRekeyed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Flips one byte in the data of frame `frame` (1-based), leaving the checksums
// as they were: SQLite then ends the log before that frame.
void flip_byte_in_frame(const fs::path& wal, std::size_t frame, std::uint32_t page_size) {
  std::string bytes = dbtest::read_bytes(wal);
  const std::size_t at = 32 + (frame - 1) * (24 + page_size) + 24 + 100;
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(~bytes[at]);
  dbtest::write_bytes(wal, bytes);
}

// A log of five transactions as a process killed before its exit clean-up
// leaves it: the copy goes only when SQLite took all of it. A log that ends
// before its last commit frame, or in the middle of a frame, may have been
// truncated after that transaction was saved (the file cannot tell that from
// a kill in the middle of the write), so its copy stays and the user is told,
// as for a damaged frame. At most kMaxKeptLogCopies copies stay.
TEST_F(ExistingDatabaseStart, ALogFoundAtStartIsCopiedAsideAndTheCopyKeptWhenSQLiteDroppedAnyOfIt) {
  struct Case {
    const char* name;
    std::size_t damaged_frame;  // 0: none
    std::int64_t cut_bytes;     // >= 0: the log ends that far into the last transaction's commit frame
    bool copy_kept;
    std::int64_t rows;          // of the 15 the log holds, those in the opened database
    std::string line;           // logged once
  };
  const std::string cut_short = " of the write-ahead log found at start: it ends in the middle of a transaction (";
  const Case cases[] = {
      {"intact", 0, -1, false, 15, "write-ahead log found at start; removed its copy"},
      {"truncated before the last commit frame", 0, 0, true, 12, cut_short},
      {"truncated in the middle of the last commit frame", 0, 1000, true, 12, cut_short},
      {"flipped byte in frame 15", 15, -1, true, -1, " of the write-ahead log found at start: SQLite took "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    create_with_meetings(1);
    {
      // Five transactions left in the log, as by a process killed before its
      // exit clean-up.
      auto conn = dbtest::open_raw(db(), key(), /*keep_wal=*/true);
      for (int t = 0; t < 5; ++t) {
        ASSERT_TRUE(conn.execute_batch("BEGIN"));
        for (int r = 0; r < 3; ++r) {
          ASSERT_TRUE(conn.execute(
              "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, hex(randomblob(1500)), 'x', 'x')",
              "log-" + std::to_string(t) + "-" + std::to_string(r)));
        }
        ASSERT_TRUE(conn.execute_batch("COMMIT"));
      }
    }
    auto scan = scan_log(wal());
    ASSERT_TRUE(scan);
    ASSERT_GE(scan->usable_frames, 16u);
    if (c.damaged_frame != 0) flip_byte_in_frame(wal(), c.damaged_frame, scan->page_size);
    if (c.cut_bytes >= 0) {
      fs::resize_file(wal(), 32 + (scan->usable_frames - 1) * (24 + scan->page_size) + c.cut_bytes);
    }
    // Copies that earlier starts kept, older than any this start makes.
    for (int i = 0; i < static_cast<int>(kMaxKeptLogCopies); ++i) {
      dbtest::write_bytes(fs::path(wal().native() + ".copy-20200101T00000" + std::to_string(i) + "Z"), "old");
    }
    const std::string log_before = dbtest::read_bytes(wal());

    log::Capture capture;
    auto m = DatabaseManager::open_with_recovery(folder());
    ASSERT_TRUE(m) << m.error().long_form();
    manager_ = *m;
    EXPECT_TRUE(manager_->set_aside_files().empty());
    EXPECT_EQ(count("title = 'kept'"), 1);
    const auto copies = named("pelko.sqlite-wal.copy-");
    if (c.copy_kept) {
      // The new copy, and the newest of the earlier ones up to the cap.
      ASSERT_EQ(copies.size(), kMaxKeptLogCopies);
      EXPECT_EQ(copies[0].filename(), "pelko.sqlite-wal.copy-20200101T000001Z");
      EXPECT_EQ(dbtest::read_bytes(copies.back()), log_before);
      EXPECT_EQ(pelko::testing::mode_of(copies.back()), 0600u);
      EXPECT_EQ(dbtest::count_lines(capture, "WARN app_lib::database::manager: Kept the copy " +
                                                 copies.back().string() + c.line),
                1u);
      EXPECT_LT(count("id LIKE 'log-%'"), 15);
      if (c.rows >= 0) {
        EXPECT_EQ(count("id LIKE 'log-%'"), c.rows);
      }
      // The user is told that recent changes may be missing, and where they are.
      EXPECT_EQ(manager_->kept_log_copy(), std::optional(copies.back()));
      const std::string notice = manager_->kept_changes_notice();
      EXPECT_TRUE(notice.contains("may be missing from your meetings")) << notice;
      EXPECT_TRUE(notice.contains(copies.back().string())) << notice;
    } else {
      EXPECT_EQ(copies.size(), kMaxKeptLogCopies) << "the earlier copies are left alone";
      EXPECT_EQ(count("id LIKE 'log-%'"), c.rows);
      EXPECT_EQ(dbtest::count_lines(capture, c.line), 1u);
      EXPECT_EQ(manager_->kept_log_copy(), std::nullopt);
      EXPECT_EQ(manager_->kept_changes_notice(), "");
    }
    // The log was checkpointed into the main file at the open.
    EXPECT_EQ(fs::file_size(wal()), 0u);
    ASSERT_TRUE(manager_->cleanup().complete());
    manager_.reset();
  }
}

}  // namespace
}  // namespace pelko::database

namespace pelko::database {
namespace {

// What a child process reported and how it ended.
struct ChildRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string report;
};

// Runs `body` in a forked child (for what a test must not do to itself:
// give up root, or mount a small disk in a mount namespace of its own). The
// child exits with what `body` returns; what it puts in `report` comes back.
ChildRun run_in_child(const std::function<int(std::string& report)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    // Nothing of the test runner may go on in the child: an exception ends
    // it like any failure.
    std::string report;
    int status = 1;
    try {
      status = body(report);
    } catch (const std::exception& e) {
      report = std::string("the child failed: ") + e.what();
    } catch (...) {
      report = "the child failed";
    }
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

constexpr int kSkip = 77;

// The open in a child, with the key the real keyring holds (a forked child
// must not use the parent's D-Bus connection): 0 and nothing reported when it
// opened, 1 and the error otherwise.
int open_in_child(const fs::path& folder, const std::string& key, std::string& report) {
  pelko::testing::FakeCredentialBackend store;
  store.put(secrets::service(), secrets::DB_KEY_ACCOUNT, key);
  ManagerOptions options;
  options.credentials = &store;
  auto m = DatabaseManager::open_with_recovery(folder, options);
  if (!m) {
    report = m.error().long_form();
    return 1;
  }
  (*m)->cleanup();
  return 0;
}

TEST_F(ExistingDatabaseStart, ADatabaseFileThatCannotBeWrittenIsRefusedWithItsName) {
  // Tests run as root, whom permission bits do not stop; the open runs in a
  // child that has given root up, as a user's process would.
  constexpr uid_t kNobody = 65534;
  create_with_meetings(1);
  const std::string stored_key = key();
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
  for (const auto& e : fs::directory_iterator(folder())) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);

  struct Case {
    const char* name;
    fs::perms mode;
    bool refused;
  };
  const Case cases[] = {{"writable", fs::perms::owner_read | fs::perms::owner_write, false},
                        {"read-only", fs::perms::owner_read, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(db(), c.mode);
    const std::string before = dbtest::read_bytes(db());
    const ChildRun run = run_in_child([&](std::string& report) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        report = "could not give up root";
        return kSkip;
      }
      return open_in_child(folder(), stored_key, report);
    });
    if (run.status == kSkip) GTEST_SKIP() << run.report;
    if (!c.refused) {
      EXPECT_EQ(run.status, 0) << run.report;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.report.rfind("the database file " + db().string() + " is not writable: ", 0), 0u) << run.report;
    EXPECT_EQ(dbtest::read_bytes(db()), before);
  }
}

// The open in a child on a full disk: 0 when it opened read-only with the
// meetings readable and a write refused (the notice reported), 1 and the
// error when it did not open, 2 and what was wrong otherwise.
int read_only_open_in_child(const fs::path& folder, std::optional<std::string> key, std::string& report) {
  pelko::testing::FakeCredentialBackend store;
  if (key) store.put(secrets::service(), secrets::DB_KEY_ACCOUNT, *key);
  ManagerOptions options;
  options.credentials = &store;
  auto m = DatabaseManager::open_with_recovery(folder, options);
  if (!m) {
    report = m.error().long_form();
    return 1;
  }
  const auto& manager = *m;
  const auto meetings = manager->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings");
  const auto written = manager->pool()->execute("UPDATE meetings SET title = 'changed'");
  const auto long_titles =
      manager->pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE length(title) = 6000");
  manager->cleanup();
  if (!manager->read_only()) {
    report = "opened for writing";
  } else if (!meetings || *meetings != 2) {
    report = "the meetings could not be read";
  } else if (written) {
    report = "a write went through";
  } else {
    report = manager->read_only_notice() + "|" + std::to_string(long_titles.value_or(-1));
    return 0;
  }
  return 2;
}

// With no room to write, the database opens read-only with a notice that
// names the folder; without the key to read it, the start stops, saying the
// disk is full.
TEST_F(ExistingDatabaseStart, AFullDiskOpensTheDatabaseReadOnlyWithANotice) {
  struct Case {
    const char* name;
    bool leave_log;  // a log of committed changes beside the database
    bool key;
    int status;
    std::string expected;  // the start of the notice or of the error
  };
  const std::string read_only = "Pelko opened your meetings read-only: ";
  const std::vector<Case> cases = {
      {"no room for the log index", false, true, 0,
       read_only + "the disk is full: the database could not be opened in " + folder().string() + ". You can read"},
      {"no room to copy the log aside", true, true, 0,
       read_only + "the disk is full: the write-ahead log found at start could not be copied aside in " +
           folder().string() + " (it needs about "},
      {"no room, and no key to read with", true, false, 1,
       "the disk is full: the write-ahead log found at start could not be copied aside in " + folder().string() +
           " (it needs about "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    create_with_meetings(2);
    const std::string stored_key = key();
    if (c.leave_log) {
      auto conn = dbtest::open_raw(db(), stored_key, /*keep_wal=*/true);
      ASSERT_TRUE(conn.execute("UPDATE meetings SET title = hex(randomblob(3000))"));
    }
    const ChildRun run = run_in_child([&](std::string& report) {
      // A small disk of its own, in a mount namespace of its own, holding the
      // database (and its log), then filled to the last byte.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report = std::string("no mount namespace: ") + std::strerror(errno);
        return kSkip;
      }
      const fs::path staging = dir_ / "staging";
      fs::remove_all(staging);
      fs::create_directories(staging);
      std::vector<std::string> names = {"pelko.sqlite"};
      if (c.leave_log) names.push_back("pelko.sqlite-wal");
      for (const auto& n : names) fs::copy_file(folder() / n, staging / n);
      if (::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
        report = std::string("no tmpfs: ") + std::strerror(errno);
        return kSkip;
      }
      for (const auto& n : names) fs::copy_file(staging / n, folder() / n);
      {
        const int fd = ::open((folder() / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
      }
      return read_only_open_in_child(folder(), c.key ? std::optional(stored_key) : std::nullopt, report);
    });
    if (run.status == kSkip) GTEST_SKIP() << run.report;
    EXPECT_EQ(run.status, c.status) << run.report;
    EXPECT_EQ(run.report.rfind(c.expected, 0), 0u) << run.report;
    if (c.status == 0) {
      // The committed changes in the log are read, though it could not be copied or checkpointed.
      EXPECT_TRUE(run.report.ends_with(c.leave_log ? "|2" : "|0")) << run.report;
    }
  }
}

}  // namespace
}  // namespace pelko::database
