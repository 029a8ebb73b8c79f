// Locating the database in the application data folder, the first-launch test,
// and the one retry after setting a damaged write-ahead log aside.

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "database/manager.hpp"
#include "database/start_log.hpp"
#include "platform/base/log.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::manager");


}  // namespace

// Decides from the error text, and the search is case-sensitive: SQLite's "database disk image is
// malformed" matches, a capitalised "Corrupt" does not. Unavailable is ruled out first, so that
// kind never leads to moving files, whatever its text says.
bool should_attempt_wal_recovery(const Error& error) {
  if (error.kind() == ErrorKind::Unavailable) return false;
  const std::string text = error.long_form();
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

// The interrupted encryption is dealt with before the file is looked for, so the answer describes
// the folder as that step leaves it. If that step fails, its error is returned and no answer is
// given.
Result<bool> DatabaseManager::is_first_launch_in(const fs::path& folder) {
  const fs::path file = folder / kDatabaseFileName;
  if (auto recovered = recover_interrupted_encryption(file); !recovered) return std::unexpected(recovered.error());
  std::error_code ec;
  (void)fs::status(file, ec);
  if (!ec) return false;
  // Only a missing file counts as a first launch. Another failure, such as a denied permission, is
  // returned as an error, so a database that exists but cannot be reached is not taken for a new
  // installation.
  if (ec.value() == ENOENT) return true;
  return std::unexpected(Error::wrap(Error::from_errno(ec.value()),
                                     fmt::format("failed to check for the database file {}", path_text(file))));
}

// Opens the database at most twice. An error of the first open that does not point to damage, or
// that leaves nothing to move aside, goes back to the caller unchanged.
Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open_with_recovery(const fs::path& folder,
                                                                             const ManagerOptions& options) {
  std::error_code ec;
  // If the existence test itself fails it also yields false, and create_directories then reports
  // the real error. A folder that another process creates in between is no error for it.
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(
          Error::wrap(Error::from_errno(ec.value()), "error communicating with database", ErrorKind::Database));
    }
  }

  const fs::path database_path = folder / kDatabaseFileName;
  const fs::path legacy_database_path = folder / kLegacyDatabaseFileName;

  kLog.info("Database path: {}", path_text(database_path));
  kLog.info("Legacy backend DB path: {}", path_text(legacy_database_path));

  auto first = open(database_path, legacy_database_path, options);
  if (first) {
    kLog.info("Database opened successfully");
    return first;
  }

  if (!should_attempt_wal_recovery(first.error())) {
    kLog.error("Database connection failed: {}", first.error().long_form());
    return first;
  }

  kLog.warn("Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  kLog.warn("Error details: {}", first.error().long_form());

  // The log may hold committed transactions: it is moved aside, never deleted,
  // together with its index, under one time stamp.
  std::vector<SetAsideFile> moved = set_aside_log_files(database_path, side_file_stamp());

  if (moved.empty()) {
    // Nothing was there to move (the open may have set the log aside
    // itself): a retry would meet the same files.
    kLog.error("Database connection failed: {}", first.error().long_form());
    return first;
  }

  kLog.info("Retrying database connection after WAL cleanup...");
  auto second = open(database_path, legacy_database_path, options);
  if (!second) {
    kLog.error("Database connection failed even after WAL cleanup: {}", second.error().long_form());
    // The message names the files that were moved, since they stay moved although the retry
    // failed.
    return std::unexpected(Error::wrap(
        second.error(),
        fmt::format("database recovery set aside {} (kept for manual recovery) and the retry failed", describe_set_aside(moved))));
  }

  kLog.info("Database opened successfully after WAL recovery");
  if (!moved.empty()) {
    kLog.error(
        "Database recovery set aside {}: transactions they held are not in the opened database; the files are kept "
        "beside it for manual recovery",
        describe_set_aside(moved));
  }
  (*second)->set_aside_.insert((*second)->set_aside_.begin(), moved.begin(), moved.end());
  // The files moved here stand at the front of the manager's set_aside_ list, ahead of those the
  // second open recorded itself.
  return second;
}

}  // namespace pelko::database
