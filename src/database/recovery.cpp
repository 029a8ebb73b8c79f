// Locating the database in the application data folder, the first-launch test,
// and the one retry after setting a damaged write-ahead log aside.

#include <cerrno>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "database/manager.hpp"
#include "platform/base/log.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::manager");

// "pelko.sqlite-wal.set-aside-20260702T101530Z", with "-2", "-3", ... when a
// file of that name is already there.
fs::path set_aside_name(const fs::path& original, const std::string& stamp) {
  const std::string base = original.native() + ".set-aside-" + stamp;
  fs::path candidate(base);
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = fs::path(fmt::format("{}-{}", base, n));
  return candidate;
}

// Moves one side file aside when it is there; logs what happened.
void set_aside(const fs::path& original, std::string_view label, const std::string& stamp,
               std::vector<SetAsideFile>& moved) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(original, ec))) return;
  const fs::path target = set_aside_name(original, stamp);
  fs::rename(original, target, ec);
  if (ec) {
    kLog.warn("Failed to set aside {} file: {}", label, ec.message());
    return;
  }
  kLog.warn("Set aside {} file {} as {}", label, path_text(original), path_text(target));
  moved.push_back(SetAsideFile{original, target});
}

std::string describe(const std::vector<SetAsideFile>& moved) {
  std::string out;
  for (const auto& f : moved) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} as {}", path_text(f.original.filename()), path_text(f.moved_to));
  }
  return out;
}

}  // namespace

Result<fs::path> app_data_folder(const framework::App& app) {
  fs::path folder = app.data_dir();
  if (folder.empty()) return fail("the application data folder is unknown", ErrorKind::Io);
  return folder;
}

bool should_attempt_wal_recovery(const Error& error) {
  if (error.kind() == ErrorKind::Unavailable) return false;
  const std::string text = error.long_form();
  return text.find("malformed") != std::string::npos || text.find("corrupt") != std::string::npos;
}

Result<bool> DatabaseManager::is_first_launch_in(const fs::path& folder) {
  const fs::path file = folder / kDatabaseFileName;
  if (auto recovered = recover_interrupted_encryption(file); !recovered) return std::unexpected(recovered.error());
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return std::unexpected(
      Error::wrap(Error::from_errno(errno), fmt::format("failed to check for the database file {}", path_text(file))));
}

Result<bool> DatabaseManager::is_first_launch(const framework::App& app) {
  auto folder = app_data_folder(app);
  if (!folder) return std::unexpected(Error::wrap(std::move(folder.error()), "failed to get app data dir"));
  return is_first_launch_in(*folder);
}

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open_with_recovery(const framework::App& app,
                                                                             const ManagerOptions& options) {
  auto folder = app_data_folder(app);
  if (!folder) return std::unexpected(Error::wrap(std::move(folder.error()), "failed to get app data dir"));
  return open_with_recovery(*folder, options);
}

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open_with_recovery(const fs::path& folder,
                                                                             const ManagerOptions& options) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(
          Error::wrap(Error::from_errno(ec.value()), "error communicating with database", ErrorKind::Database));
    }
  }

  const fs::path database_path = folder / kDatabaseFileName;
  const fs::path legacy_database_path = folder / kLegacyDatabaseFileName;
  const fs::path wal_path(database_path.native() + std::string(kWalSuffix));
  const fs::path shm_path(database_path.native() + std::string(kShmSuffix));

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
  const std::string stamp =
      fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::vector<SetAsideFile> moved;
  set_aside(wal_path, "WAL", stamp, moved);
  set_aside(shm_path, "SHM", stamp, moved);

  kLog.info("Retrying database connection after WAL cleanup...");
  auto second = open(database_path, legacy_database_path, options);
  if (!second) {
    kLog.error("Database connection failed even after WAL cleanup: {}", second.error().long_form());
    if (moved.empty()) return second;
    return std::unexpected(Error::wrap(
        second.error(),
        fmt::format("database recovery set aside {} (kept for manual recovery) and the retry failed", describe(moved))));
  }

  kLog.info("Database opened successfully after WAL recovery");
  if (!moved.empty()) {
    kLog.error(
        "Database recovery set aside {}: transactions they held are not in the opened database; the files are kept "
        "beside it for manual recovery",
        describe(moved));
  }
  (*second)->set_aside_ = std::move(moved);
  return second;
}

}  // namespace pelko::database
