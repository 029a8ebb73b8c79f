#pragma once
// The owner of the application's one encrypted database for the life of the
// process. Opening it makes sure the folder exists, takes over the database of
// older versions once, chooses the key from the file's first bytes and the
// credential store, lets a plaintext file be encrypted, deals with a
// write-ahead log left by a process that ended without its clean-up (copied
// aside first; set aside when it was written under another key; checkpointed
// at once, its copy kept when SQLite ignored part of it), opens a pool whose
// every connection is keyed and configured the same way, migrates the schema,
// sweeps plaintext API keys out of the settings and resumes pending privacy
// maintenance. At exit, cleanup() truncates the write-ahead log and closes the
// pool.
//
// Every read and write of the application goes through pool(). The manager is
// published to commands as the shared state object AppState, at most once per
// process (see setup.hpp and commands.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/encryption.hpp"
#include "database/key_choice.hpp"
#include "platform/base/result.hpp"
#include "platform/credentials/backend.hpp"
#include "platform/sql/pool.hpp"

namespace pelko::database {

inline constexpr std::string_view kDatabaseFileName = "pelko.sqlite";
inline constexpr std::string_view kLegacyDatabaseFileName = "pelko.db";
inline constexpr std::string_view kWalSuffix = "-wal";
inline constexpr std::string_view kShmSuffix = "-shm";

// What the opening sequence needs from outside; the defaults are the
// application's settings, tests shorten the waits or bring their own store.
struct ManagerOptions {
  // The credential store of the database key and of every provider key the
  // open moves; null means secrets::default_backend().
  credentials::CredentialBackend* credentials = nullptr;
  std::size_t max_connections = 10;
  // How long a caller waits for a free connection; also the limit for the
  // first connection made while opening.
  std::chrono::milliseconds acquire_timeout{30'000};
  // How long a statement waits for a lock another connection holds.
  std::chrono::milliseconds busy_timeout{15'000};
  // How long cleanup() waits for borrowed connections to come back.
  std::chrono::milliseconds close_timeout{10'000};
  // The one-time conversion of a plaintext database.
  EncryptionOptions encryption;
  // What a new database holds besides its schema (default settings, the
  // sample meeting). It runs on the database while it is still being built
  // under a temporary name, so a database appears complete or not at all;
  // its own failures are its to log.
  std::function<void(sql::Pool& pool)> fresh_contents;
};

// "<db>.creating": a new database while it is being built.
std::filesystem::path creation_path(const std::filesystem::path& database_path);

// A side file that recovery moved out of the way before the open succeeded.
struct SetAsideFile {
  std::filesystem::path original;
  std::filesystem::path moved_to;
};

class DatabaseManager {
 public:
  // The opening sequence on `database_path`, taking over `legacy_database_path`
  // when the database file is missing. Errors read as the SQL toolkit's texts
  // ("error communicating with database: ...", "error with configuration: ...",
  // "error returned from database: ..."); a refusal for want of a key has
  // ErrorKind::Unavailable. A full disk (SQLite's full-disk code, or a
  // system call that found no space) reads "the disk is full: ..." with the
  // folder, and the room needed when it is known; but when the database
  // exists, is keyed as the store says and its schema is current, a full disk
  // opens it read-only instead (read_only(), with the notice the user is
  // shown): the meetings stay readable, and every write fails as such, until
  // a start with room to spare opens it for writing again.
  static Result<std::shared_ptr<DatabaseManager>> open(const std::filesystem::path& database_path,
                                                       const std::filesystem::path& legacy_database_path,
                                                       const ManagerOptions& options = {});

  // Opens pelko.sqlite in `folder` (created when missing). When the open fails
  // on a malformed or corrupt database, the write-ahead log and its index are
  // moved aside, beside the database, under a time-stamped name (they may hold
  // committed transactions, so they are never deleted) and the open is tried
  // exactly once more. The retry's error names the files that were set aside.
  static Result<std::shared_ptr<DatabaseManager>> open_with_recovery(const std::filesystem::path& folder,
                                                                     const ManagerOptions& options = {});

  // True when pelko.sqlite does not exist in the application data folder. Only
  // "no such file" means absent; any other failure to look is an error. A
  // conversion to SQLCipher that the process left with the database moved
  // aside is rolled back first (recover_interrupted_encryption), so such a
  // database is never taken for a first launch.
  static Result<bool> is_first_launch_in(const std::filesystem::path& folder);

  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;
  ~DatabaseManager();

  // The shared pool; lent, never replaced.
  const std::shared_ptr<sql::Pool>& pool() const { return pool_; }
  // Serialises verified deletions with their maintenance; guards no data.
  const std::shared_ptr<std::mutex>& maintenance_lock() const { return maintenance_lock_; }
  // True when the pool's connections are keyed.
  bool encrypted() const { return encrypted_; }
  const std::filesystem::path& database_path() const { return database_path_; }
  // The credential store the manager was opened with: every key of the
  // application's data (the database key, the providers' keys) is kept there.
  credentials::CredentialBackend& credentials() const { return *credentials_; }
  // The side files set aside before this manager opened (a damaged log, or
  // one written under another key); usually none.
  const std::vector<SetAsideFile>& set_aside_files() const { return set_aside_; }
  // The copy of the write-ahead log found at start that this open kept
  // because SQLite dropped part of the log (see settle_start_log); none when
  // the whole log reached the database.
  const std::optional<std::filesystem::path>& kept_log_copy() const { return kept_log_copy_; }
  // What the user is told when the open kept changes aside that the opened
  // database may lack (a kept copy of the log, or side files set aside):
  // where they are and that recent changes may be missing. Empty otherwise.
  std::string kept_changes_notice() const;

  // True when a full disk made the open read-only; the notice says why and
  // what to do (empty otherwise).
  bool read_only() const { return !read_only_notice_.empty(); }
  const std::string& read_only_notice() const { return read_only_notice_; }

  // What the exit clean-up achieved.
  struct CleanupOutcome {
    // Why the log was not checkpointed and truncated (a reader held it, the
    // pool gave no connection, SQLite failed); none when it was.
    std::optional<Error> checkpoint_failure;
    // False when borrowed connections were still out at the close time-out.
    bool pool_closed = true;
    bool complete() const { return !checkpoint_failure && pool_closed; }
  };

  // Checkpoints the write-ahead log (TRUNCATE) and closes the pool, waiting at
  // most ManagerOptions::close_timeout for borrowed connections. Runs once;
  // later calls return the first call's outcome. Every later use of the pool
  // fails as closed.
  CleanupOutcome cleanup();

 private:
  struct Private {};
  // The database opened for reading only, after `full` stopped the open for
  // writing: nothing is written, copied, migrated or swept.
  static Result<std::shared_ptr<DatabaseManager>> open_read_only(const std::filesystem::path& database_path,
                                                                 const ManagerOptions& options, const Error& full);
  // open() without its account of a full disk.
  static Result<std::shared_ptr<DatabaseManager>> open_steps(const std::filesystem::path& database_path,
                                                             const std::filesystem::path& legacy_database_path,
                                                             const ManagerOptions& options);

 public:
  DatabaseManager(Private, std::shared_ptr<sql::Pool> pool, bool encrypted, std::filesystem::path database_path,
                  std::chrono::milliseconds close_timeout);

 private:
  std::shared_ptr<sql::Pool> pool_;
  std::shared_ptr<std::mutex> maintenance_lock_;
  bool encrypted_;
  std::filesystem::path database_path_;
  std::chrono::milliseconds close_timeout_;
  std::vector<SetAsideFile> set_aside_;
  std::optional<std::filesystem::path> kept_log_copy_;
  credentials::CredentialBackend* credentials_ = nullptr;
  std::string read_only_notice_;
  std::once_flag cleaned_;
  CleanupOutcome cleanup_outcome_;
};

// The shared state object that carries the database to commands.
struct AppState {
  std::shared_ptr<DatabaseManager> db_manager;
};

// Held while the database is opened and AppState registered, so that two
// callers never open two managers on one file.
std::mutex& registration_mutex();

// Whether the file starts with the 16-byte header of a plaintext SQLite
// database ("SQLite format 3" and a zero byte). A missing file or one shorter
// than 16 bytes is not; failing to open or read it is an error.
Result<bool> is_plaintext_sqlite(const std::filesystem::path& path);

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether an open error calls for setting the write-ahead log aside: its text
// holds "malformed" or "corrupt" (exactly, case-sensitively) and it is not a
// refusal for want of a key.
bool should_attempt_wal_recovery(const Error& error);

}  // namespace pelko::database
