#include "database/encryption.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "database/maintenance.hpp"
#include "database/manager.hpp"
#include "platform/base/log.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::encryption");

// A conversion and the recovery of an interrupted one never overlap in this
// process: midway through a conversion, the database is moved aside exactly
// as an interruption leaves it, and a recovery run then (from the
// first-launch test, say) would undo the conversion's moves halfway and could
// leave no database at all.
std::mutex& conversion_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

// Whether anything (a link included) has this name.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Error wrap(Error cause, std::string message) { return Error::wrap(std::move(cause), std::move(message)); }

sql::Result<sql::Connection> open_connection(const fs::path& path, const std::optional<sql::Key>& key, bool create,
                                             std::chrono::milliseconds busy_timeout) {
  // The outcome of our own checkpoint is the one that counts, and a file
  // that is only looked at keeps its log as it was.
  auto options = sql::ConnectionOptions::keeping_log(path, key, busy_timeout);
  options.create_if_missing = create;
  return sql::Connection::open(options);
}

// Opens the file with the key and reads its schema; the connection leaves any
// write-ahead log as it found it when it closes.
bool opens_with_key(const fs::path& path, const sql::Key& key) {
  return open_connection(path, key, /*create=*/false, std::chrono::milliseconds(5'000)).has_value();
}

// Checkpoints the plaintext log into the file and truncates it. Anything short
// of a complete checkpoint abandons the conversion.
Status checkpoint_plaintext_log(const fs::path& db, const EncryptionOptions& options) {
  auto conn = open_connection(db, std::nullopt, /*create=*/false, options.busy_timeout);
  if (!conn) {
    return std::unexpected(
        wrap(conn.error().to_error(),
             fmt::format("failed to open plaintext database {} to checkpoint its WAL", path_text(db))));
  }
  const std::string context = fmt::format(
      "failed to checkpoint the plaintext WAL of {} before encryption; the conversion was abandoned and the plaintext "
      "database kept as it is",
      path_text(db));

  auto row = checkpoint_wal(*conn, "TRUNCATE");
  if (!row) return std::unexpected(wrap(std::move(row.error()), context));
  if (row->busy != 0 || row->log != row->checkpointed) {
    return std::unexpected(wrap(Error(fmt::format("checkpoint incomplete (busy={}, log={}, checkpointed={})", row->busy,
                                                  row->log, row->checkpointed)),
                                context));
  }
  kLog.info("Checkpointed plaintext WAL into {} before encryption", path_text(db));
  return {};
}

// Writes the encrypted copy of `db` to `target`. On failure `target` is gone.
Status export_encrypted_copy(const fs::path& db, const fs::path& target, const sql::Key& key,
                             const EncryptionOptions& options, files::FileOperations& files) {
  std::optional<sql::Connection> conn;
  std::optional<Error> create_failure;
  {
    auto opened = open_connection(target, key, /*create=*/true, options.busy_timeout);
    if (!opened) {
      create_failure = opened.error().to_error();
    } else if (auto mode = opened->query_scalar<std::string>("PRAGMA journal_mode = DELETE"); !mode) {
      create_failure = mode.error().to_error();
    } else {
      conn.emplace(std::move(*opened));
    }
  }  // a connection that failed closes here, before its file is deleted
  if (!conn) {
    (void)files.remove(target);
    return std::unexpected(
        wrap(std::move(*create_failure), fmt::format("failed to create the encrypted database {}", path_text(target))));
  }

  // The path travels as a bound parameter, byte for byte; nothing is spliced
  // into the statement.
  auto attached = conn->execute("ATTACH DATABASE ? AS plaintext KEY ''", db.native());
  if (!attached) {
    const Error cause = attached.error().to_error();
    conn.reset();
    (void)files.remove(target);
    return std::unexpected(wrap(cause, fmt::format("failed to ATTACH the plaintext database {}", path_text(db))));
  }

  auto exported = conn->execute("SELECT sqlcipher_export('main', 'plaintext')");
  (void)conn->execute("DETACH DATABASE plaintext");
  conn.reset();
  if (!exported) {
    (void)files.remove(target);
    // sqlcipher_export is a SQL function: it hands on the failure of its
    // inner statements as SQLite's own text for their code under a plain
    // SQLITE_ERROR, so the text of SQLITE_FULL is the only trace of that code.
    const bool disk_full = exported.error().code() == sql::codes::full ||
                           exported.error().detail() == sql::result_text(sql::codes::full);
    Error cause = exported.error().to_error();
    if (disk_full) {
      // A full disk is said as such, with where and about how much: the copy
      // needs as much room as the plaintext database takes.
      std::error_code ec;
      const auto needed = fs::file_size(db, ec);
      return std::unexpected(wrap(
          std::move(cause),
          ec ? fmt::format("the disk is full: the encrypted copy of the database could not be written in {}",
                           path_text(target.parent_path()))
             : fmt::format("the disk is full: the encrypted copy of the database could not be written in {} (it "
                           "needs about {} bytes free)",
                           path_text(target.parent_path()), needed)));
    }
    return std::unexpected(wrap(std::move(cause),
                                "sqlcipher_export failed — the SQLite build may not be SQLCipher-enabled (link "
                                "against SQLCipher built with SQLITE_HAS_CODEC, e.g. libsqlcipher-dev, not plain "
                                "SQLite)"));
  }
  // The copy is on the disk before any rename retires the plaintext.
  if (auto synced = files.sync(target); !synced) {
    (void)files.remove(target);
    return std::unexpected(
        wrap(std::move(synced.error()), fmt::format("failed to flush the encrypted database {}", path_text(target))));
  }
  return {};
}

// The database is encrypted already; a plaintext backup beside it means an
// earlier conversion ended before its clean-up.
void finish_interrupted_cleanup(const fs::path& db, const sql::Key& key, files::FileOperations& files) {
  const fs::path backup = encryption_backup_path(db);
  if (!present(backup)) return;
  if (!opens_with_key(db, key)) {
    kLog.warn(
        "Kept the plaintext backup {} of an interrupted encryption: the database {} does not open with the current "
        "key",
        path_text(backup), path_text(db));
    return;
  }
  wipe_file(backup, files);
  const fs::path in_progress = encryption_in_progress_path(db);
  if (present(in_progress)) (void)files.remove(in_progress);
  kLog.info("Finished an interrupted encryption of {}: the database opens with the key; wiped its plaintext backup",
            path_text(db));
}

}  // namespace

fs::path encryption_backup_path(const fs::path& database_path) { return with_suffix(database_path, ".pre-encryption"); }

fs::path encryption_in_progress_path(const fs::path& database_path) {
  return with_suffix(database_path, ".encrypting");
}

void wipe_file(const fs::path& path, files::FileOperations& files) noexcept {
  try {
    (void)files.zero(path);
    (void)files.remove(path);
  } catch (...) {
    // Best effort by contract; a wipe never ends the caller.
  }
}

Status recover_interrupted_encryption(const fs::path& database_path, files::FileOperations& files) {
  std::lock_guard lock(conversion_mutex());
  const fs::path backup = encryption_backup_path(database_path);
  if (!present(backup) || present(database_path)) return {};

  // The plaintext lives only under the backup name: put it back. The copy in
  // progress may be complete or not; it is made again by the next conversion.
  const fs::path in_progress = encryption_in_progress_path(database_path);
  if (present(in_progress)) (void)files.remove(in_progress);
  if (auto restored = files.rename(backup, database_path); !restored) {
    return std::unexpected(wrap(std::move(restored.error()),
                                fmt::format("failed to restore the plaintext database {} from {} left by an "
                                            "interrupted encryption; the database is in {}: rename it to {} to restore "
                                            "it",
                                            path_text(database_path), path_text(backup), path_text(backup),
                                            path_text(database_path))));
  }
  kLog.warn(
      "Restored the plaintext database {} from {} left by an interrupted encryption; the conversion will be "
      "retried",
      path_text(database_path), path_text(backup));
  return {};
}

Status encrypt_plaintext_database(const fs::path& database_path, const credentials::Secret& key,
                                  const EncryptionOptions& options) {
  std::lock_guard lock(conversion_mutex());
  files::FileOperations& files = options.files ? *options.files : files::posix_file_operations();
  const fs::path& db = database_path;
  const sql::Key raw_key(key.view());

  // Only a plaintext SQLite file is converted; an encrypted one may still
  // have the plaintext backup of an interrupted conversion beside it.
  auto plaintext = is_plaintext_sqlite(db);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (!*plaintext) {
    if (present(db)) finish_interrupted_cleanup(db, raw_key, files);
    return {};
  }

  kLog.info("Detected a plaintext database at {}; performing one-time SQLCipher encryption", path_text(db));

  // The export reads the main file only: frames still in the plaintext log
  // must be in it first, and no plaintext log may outlive the conversion.
  const fs::path wal = with_suffix(db, kWalSuffix);
  const fs::path shm = with_suffix(db, kShmSuffix);
  if (present(wal)) {
    if (auto done = checkpoint_plaintext_log(db, options); !done) return done;
  }

  const fs::path backup = encryption_backup_path(db);
  const fs::path in_progress = encryption_in_progress_path(db);

  // A copy left by an earlier attempt is never reused: it may be incomplete.
  if (present(in_progress)) {
    if (auto removed = files.remove(in_progress); !removed) {
      return std::unexpected(wrap(std::move(removed.error()), fmt::format("failed to remove stale in-progress cipher "
                                                                          "file {}",
                                                                          path_text(in_progress))));
    }
  }

  if (auto exported = export_encrypted_copy(db, in_progress, raw_key, options, files); !exported) return exported;

  // The copy must exist and must no longer be plaintext.
  if (!present(in_progress)) {
    return fail(fmt::format("sqlcipher_export reported success but produced no file at {}", path_text(in_progress)));
  }
  auto still_plain = is_plaintext_sqlite(in_progress);
  if (!still_plain) {
    (void)files.remove(in_progress);
    return std::unexpected(still_plain.error());
  }
  if (*still_plain) {
    (void)files.remove(in_progress);
    return fail(fmt::format("the exported database at {} is still plaintext — encryption did not take effect",
                            path_text(in_progress)));
  }

  // A backup left by an earlier attempt is a stale plaintext copy of this
  // database: wipe it rather than merely unlinking it by the rename below.
  if (present(backup)) wipe_file(backup, files);

  // The plaintext steps aside under a name recovery knows, so that a crash
  // from here to the promotion is rolled back at the next start.
  if (auto aside = files.rename(db, backup); !aside) {
    return std::unexpected(
        wrap(std::move(aside.error()),
             fmt::format("failed to move the plaintext database {} aside to {}", path_text(db), path_text(backup))));
  }

  if (auto promoted = files.rename(in_progress, db); !promoted) {
    Error failure = wrap(std::move(promoted.error()),
                         fmt::format("failed to promote the encrypted database into {}", path_text(db)));
    if (auto back = files.rename(backup, db); !back) {
      // The plaintext now lives only under the backup name. The copy stays
      // too: nothing is deleted while the database is not in its place.
      return std::unexpected(Error::wrap(
          std::move(failure),
          fmt::format("the plaintext database could not be put back ({}); it is in {}: rename it to {} to restore "
                      "it",
                      back.error().long_form(), path_text(backup), path_text(db))));
    }
    (void)files.remove(in_progress);
    return std::unexpected(std::move(failure));
  }

  // Nothing plaintext is destroyed before the promoted file proves it opens.
  if (!opens_with_key(db, raw_key)) {
    const std::string message = fmt::format(
        "the newly encrypted database at {} did not open with the key; restored the plaintext backup and aborted "
        "(fail closed)",
        path_text(db));
    // The encrypted copy goes back to its in-progress name rather than being
    // deleted, so that the plaintext can take its place by a rename.
    if (auto undone = files.rename(db, in_progress); !undone) {
      return fail(fmt::format("{}; the encrypted copy could not be moved away ({}), the plaintext database is in {}",
                              message, undone.error().long_form(), path_text(backup)));
    }
    if (auto back = files.rename(backup, db); !back) {
      return fail(fmt::format("{}; the plaintext database could not be put back ({}); it is in {}: rename it to {} "
                              "to restore it",
                              message, back.error().long_form(), path_text(backup), path_text(db)));
    }
    (void)files.remove(in_progress);
    return fail(message);
  }

  wipe_file(backup, files);
  if (present(wal)) wipe_file(wal, files);
  if (present(shm)) (void)files.remove(shm);

  kLog.info(
      "Database encrypted with SQLCipher and verified; plaintext backup and stale WAL/SHM removed (the OS-keychain key "
      "is now required to read it)");
  return {};
}

}  // namespace pelko::database
