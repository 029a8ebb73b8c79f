#include "database/encryption.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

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

constexpr std::size_t kWipeChunk = 65'536;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

// Whether anything (a link included) has this name.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error os_error(const std::error_code& ec) { return Error(ec.message(), ErrorKind::Io); }
Error injected_failure() { return Error("injected failure", ErrorKind::Io); }

Error wrap(Error cause, std::string message) { return Error::wrap(std::move(cause), std::move(message)); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void rename_quietly(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::rename(from, to, ignored);
}

sql::Result<sql::Connection> open_connection(const fs::path& path, const std::optional<sql::Key>& key, bool create,
                                             std::chrono::milliseconds busy_timeout) {
  sql::ConnectionOptions options;
  options.path = path;
  options.key = key;
  options.create_if_missing = create;
  options.busy_timeout = busy_timeout;
  return sql::Connection::open(options);
}

// Opens the file with the key and reads its schema; the connection leaves any
// write-ahead log as it found it when it closes.
bool opens_with_key(const fs::path& path, const sql::Key& key) {
  auto conn = open_connection(path, key, /*create=*/false, std::chrono::milliseconds(5'000));
  if (!conn) return false;
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return conn->query_scalar<std::int64_t>("SELECT count(*) FROM sqlite_master").has_value();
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
  // Closing must not checkpoint again behind our back: the outcome below is
  // the one that counts.
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

  const std::string context = fmt::format(
      "failed to checkpoint the plaintext WAL of {} before encryption; the conversion was abandoned and the plaintext "
      "database kept as it is",
      path_text(db));
  if (options.fail_at == ConversionStep::Checkpoint) return std::unexpected(wrap(injected_failure(), context));

  struct Outcome {
    std::int64_t busy, log, checkpointed;
  };
  auto row = conn->query_one("PRAGMA wal_checkpoint(TRUNCATE)", [](const sql::Row& r) -> sql::Result<Outcome> {
    auto busy = r.get<std::int64_t>(0);
    auto log = r.get<std::int64_t>(1);
    auto checkpointed = r.get<std::int64_t>(2);
    if (!busy) return std::unexpected(busy.error());
    if (!log) return std::unexpected(log.error());
    if (!checkpointed) return std::unexpected(checkpointed.error());
    return Outcome{*busy, *log, *checkpointed};
  });
  if (!row) return std::unexpected(wrap(row.error().to_error(), context));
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
                             const EncryptionOptions& options) {
  std::optional<sql::Connection> conn;
  std::optional<Error> create_failure;
  {
    auto opened = options.fail_at == ConversionStep::Create
                      ? sql::Result<sql::Connection>(std::unexpected(sql::Error::io("injected failure")))
                      : open_connection(target, key, /*create=*/true, options.busy_timeout);
    if (!opened) {
      create_failure = opened.error().to_error();
    } else if (auto mode = opened->query_scalar<std::string>("PRAGMA journal_mode = DELETE"); !mode) {
      create_failure = mode.error().to_error();
    } else {
      conn.emplace(std::move(*opened));
    }
  }  // a connection that failed closes here, before its file is deleted
  if (!conn) {
    remove_quietly(target);
    return std::unexpected(
        wrap(std::move(*create_failure), fmt::format("failed to create the encrypted database {}", path_text(target))));
  }

  // The path travels as a bound parameter, byte for byte; nothing is spliced
  // into the statement.
  sql::Result<std::uint64_t> attached =
      options.fail_at == ConversionStep::Attach
          ? sql::Result<std::uint64_t>(std::unexpected(sql::Error::io("injected failure")))
          : conn->execute("ATTACH DATABASE ? AS plaintext KEY ''", db.native());
  if (!attached) {
    const Error cause = attached.error().to_error();
    conn.reset();
    remove_quietly(target);
    return std::unexpected(wrap(cause, fmt::format("failed to ATTACH the plaintext database {}", path_text(db))));
  }

  sql::Result<std::uint64_t> exported =
      options.fail_at == ConversionStep::Export
          ? sql::Result<std::uint64_t>(std::unexpected(sql::Error::io("injected failure")))
          : conn->execute("SELECT sqlcipher_export('main', 'plaintext')");
  (void)conn->execute("DETACH DATABASE plaintext");
  conn.reset();
  if (!exported) {
    remove_quietly(target);
    return std::unexpected(wrap(exported.error().to_error(),
                                "sqlcipher_export failed — the SQLite build may not be SQLCipher-enabled (link "
                                "against SQLCipher built with SQLITE_HAS_CODEC, e.g. libsqlcipher-dev, not plain "
                                "SQLite)"));
  }
  return {};
}

// The database is encrypted already; a plaintext backup beside it means an
// earlier conversion ended before its clean-up.
void finish_interrupted_cleanup(const fs::path& db, const sql::Key& key) {
  const fs::path backup = encryption_backup_path(db);
  if (!present(backup)) return;
  if (!opens_with_key(db, key)) {
    kLog.warn(
        "Kept the plaintext backup {} of an interrupted encryption: the database {} does not open with the current "
        "key",
        path_text(backup), path_text(db));
    return;
  }
  wipe_file(backup);
  const fs::path in_progress = encryption_in_progress_path(db);
  if (present(in_progress)) remove_quietly(in_progress);
  kLog.info("Finished an interrupted encryption of {}: the database opens with the key; wiped its plaintext backup",
            path_text(db));
}

}  // namespace

fs::path encryption_backup_path(const fs::path& database_path) { return with_suffix(database_path, ".pre-encryption"); }

fs::path encryption_in_progress_path(const fs::path& database_path) {
  return with_suffix(database_path, ".encrypting");
}

void wipe_file(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      static const std::array<char, kWipeChunk> zeros{};
      const auto length = static_cast<std::uint64_t>(st.st_size);
      std::uint64_t written = 0;
      while (written < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWipeChunk, length - written));
        const ssize_t n = ::pwrite(fd, zeros.data(), want, static_cast<off_t>(written));
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
      }
      ::fsync(fd);
    }
    ::close(fd);
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}

Status recover_interrupted_encryption(const fs::path& database_path) {
  std::lock_guard lock(conversion_mutex());
  const fs::path backup = encryption_backup_path(database_path);
  if (!present(backup) || present(database_path)) return {};

  // The plaintext lives only under the backup name: put it back. The copy in
  // progress may be complete or not; it is made again by the next conversion.
  const fs::path in_progress = encryption_in_progress_path(database_path);
  if (present(in_progress)) remove_quietly(in_progress);
  std::error_code ec;
  fs::rename(backup, database_path, ec);
  if (ec) {
    return std::unexpected(wrap(os_error(ec), fmt::format("failed to restore the plaintext database {} from {} left "
                                                          "by an interrupted encryption",
                                                          path_text(database_path), path_text(backup))));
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
  const fs::path& db = database_path;
  const sql::Key raw_key(key.view());

  // 1. Only a plaintext SQLite file is converted.
  auto plaintext = is_plaintext_sqlite(db);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (!*plaintext) {
    if (present(db)) finish_interrupted_cleanup(db, raw_key);
    return {};
  }

  // 2.
  kLog.info("Detected a plaintext database at {}; performing one-time SQLCipher encryption", path_text(db));

  // 3. Checkpoint the plaintext log so that nothing of it is left behind.
  const fs::path wal = with_suffix(db, kWalSuffix);
  const fs::path shm = with_suffix(db, kShmSuffix);
  if (present(wal)) {
    if (auto done = checkpoint_plaintext_log(db, options); !done) return done;
  }

  // 4.
  const fs::path backup = encryption_backup_path(db);
  const fs::path in_progress = encryption_in_progress_path(db);

  // 5. A copy left by an earlier attempt is never reused.
  if (present(in_progress)) {
    std::error_code ec;
    if (options.fail_at == ConversionStep::RemoveStale) {
      ec = std::make_error_code(std::errc::io_error);
    } else {
      fs::remove(in_progress, ec);
    }
    if (ec) {
      return std::unexpected(
          wrap(options.fail_at == ConversionStep::RemoveStale ? injected_failure() : os_error(ec),
               fmt::format("failed to remove stale in-progress cipher file {}", path_text(in_progress))));
    }
  }

  // 6. to 10.
  if (auto exported = export_encrypted_copy(db, in_progress, raw_key, options); !exported) return exported;

  // 11. The copy must exist and must no longer be plaintext.
  if (!present(in_progress)) {
    return fail(fmt::format("sqlcipher_export reported success but produced no file at {}", path_text(in_progress)));
  }
  auto still_plain = is_plaintext_sqlite(in_progress);
  if (!still_plain) {
    remove_quietly(in_progress);
    return std::unexpected(still_plain.error());
  }
  if (*still_plain || options.fail_at == ConversionStep::CheckResult) {
    remove_quietly(in_progress);
    return fail(fmt::format("the exported database at {} is still plaintext — encryption did not take effect",
                            path_text(in_progress)));
  }

  // A backup left by an earlier attempt is a stale plaintext copy of this
  // database: wipe it rather than merely unlinking it by the rename below.
  if (present(backup)) wipe_file(backup);

  // 12. Move the plaintext aside.
  {
    std::error_code ec;
    if (options.fail_at == ConversionStep::MoveAside) {
      ec = std::make_error_code(std::errc::io_error);
    } else {
      fs::rename(db, backup, ec);
    }
    if (ec) {
      return std::unexpected(
          wrap(options.fail_at == ConversionStep::MoveAside ? injected_failure() : os_error(ec),
               fmt::format("failed to move the plaintext database {} aside to {}", path_text(db), path_text(backup))));
    }
  }

  // 13. Promote the encrypted copy.
  {
    std::error_code ec;
    if (options.fail_at == ConversionStep::Promote) {
      ec = std::make_error_code(std::errc::io_error);
    } else {
      fs::rename(in_progress, db, ec);
    }
    if (ec) {
      rename_quietly(backup, db);
      remove_quietly(in_progress);
      return std::unexpected(wrap(options.fail_at == ConversionStep::Promote ? injected_failure() : os_error(ec),
                                  fmt::format("failed to promote the encrypted database into {}", path_text(db))));
    }
  }

  // 14. Verify before anything plaintext is destroyed.
  if (options.fail_at == ConversionStep::Verify || !opens_with_key(db, raw_key)) {
    remove_quietly(db);
    rename_quietly(backup, db);
    return fail(fmt::format(
        "the newly encrypted database at {} did not open with the key; restored the plaintext backup and aborted "
        "(fail closed)",
        path_text(db)));
  }

  // 15. Destroy the plaintext copies.
  wipe_file(backup);
  if (present(wal)) wipe_file(wal);
  if (present(shm)) remove_quietly(shm);

  // 16.
  kLog.info(
      "Database encrypted with SQLCipher and verified; plaintext backup and stale WAL/SHM removed (the OS-keychain key "
      "is now required to read it)");
  return {};
}

}  // namespace pelko::database
