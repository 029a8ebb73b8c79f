#include "database/manager.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "common/context.hpp"
#include "database/encryption.hpp"
#include "database/legacy_copy.hpp"
#include "database/maintenance.hpp"
#include "database/migrations/runner.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "platform/sql/key.hpp"
#include "secrets/secrets.hpp"
#include "database/start_log.hpp"
#include "platform/files/file_operations.hpp"
#include "platform/files/open.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::manager");

// A failure of the file system under the toolkit's I/O wording; the cause
// (its errno, its SQLite codes) travels along.
Error io_error(Error cause) {
  return Error::wrap(std::move(cause), "error communicating with database", ErrorKind::Database);
}

// Page cache of each pooled connection, in KiB.
constexpr int kConnectionCacheKiB = 32 * 1024;

// The statements every new connection runs after its key, in this order.
sql::Status configure_connection(sql::Connection& conn) {
  auto mode = conn.query_scalar<std::string>("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "wal") {
    return std::unexpected(sql::Error::configuration(
        fmt::format("the database could not be switched to write-ahead logging (journal mode is {})", *mode)));
  }
  if (auto r = conn.execute("PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn.execute("PRAGMA secure_delete = ON"); !r) return std::unexpected(std::move(r.error()));
  // Every page read from the file is decrypted first; SQLite's default cache
  // of 2 MiB let a search over a large index decrypt most of its pages again
  // on every query. The cache only grows as pages are read.
  if (auto r = conn.execute(fmt::format("PRAGMA cache_size = -{}", kConnectionCacheKiB)); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

// A database file this process may not write is refused: SQLite would open
// it read-only without a word, and the first write (or the exit checkpoint)
// would fail long after the start said all was well.
Error not_writable(const fs::path& database_path, Error cause) {
  return Error::wrap(std::move(cause), fmt::format("the database file {} is not writable", path_text(database_path)),
                     ErrorKind::Io);
}

Status ensure_writable(const fs::path& database_path) {
  // The effective ids decide, as they do for SQLite's own open.
  auto writable = files::may_write(database_path);
  if (writable || writable.error() == ENOENT) return {};
  return std::unexpected(not_writable(database_path, Error::from_errno(writable.error())));
}

// Reads the schema of an existing file on a connection that leaves the log
// alone when it closes, before any pooled connection touches the file: a key
// that does not fit or a damaged schema shows here with the engine's error,
// while the log is still there, untouched, for recovery to set aside.
sql::Status probe_schema(const fs::path& path, const std::optional<sql::Key>& key,
                         std::chrono::milliseconds busy_timeout) {
  auto conn = sql::Connection::open(sql::ConnectionOptions::keeping_log(path, key, busy_timeout));
  if (!conn) return std::unexpected(std::move(conn.error()));
  return {};
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Releases a pool that failed to become a manager: no statement runs after this.
void release(const std::shared_ptr<sql::Pool>& pool, std::chrono::milliseconds timeout) {
  if (pool) pool->close(timeout);
}

// The folder of the database, created when missing.
Status ensure_folder(const fs::path& database_path) {
  if (!database_path.has_parent_path() || file_exists(database_path.parent_path())) return {};
  std::error_code ec;
  fs::create_directories(database_path.parent_path(), ec);
  if (ec) return std::unexpected(io_error(Error::from_errno(ec.value())));
  return {};
}

// An older version's database is copied (never moved) to the new name once,
// when the new file does not exist yet. True when a copy was made.
Result<bool> take_over_legacy_database(const fs::path& database_path, const fs::path& legacy_database_path) {
  if (file_exists(database_path) || !file_exists(legacy_database_path)) return false;
  kLog.info("Copying database from {} to {}", path_text(legacy_database_path), path_text(database_path));
  if (auto copied = copy_legacy_database(legacy_database_path, database_path); !copied) {
    return std::unexpected(io_error(std::move(copied.error())));
  }
  return true;
}

// The pool, with its first connection opened at once so that a key or a
// schema that does not fit fails the open rather than a later command. Only
// a database that did not exist is created: a file that vanished since the
// key was chosen is an error, never replaced by an empty one.
Result<std::shared_ptr<sql::Pool>> open_pool(const fs::path& database_path, bool create, ChosenKey key,
                                             const ManagerOptions& options) {
  sql::PoolOptions pool_options;
  pool_options.connection.path = database_path;
  pool_options.connection.create_if_missing = create;
  pool_options.connection.busy_timeout = options.busy_timeout;
  // Checkpoints are explicit (cleanup) or SQLite's automatic ones: a log that
  // an open failed on is still there, untouched, for recovery to set aside.
  pool_options.connection.keep_log_on_close = true;
  if (key) pool_options.connection.key.emplace(key->view());
  key.reset();  // the Secret wipes itself; the pool keeps its own copy for new connections
  pool_options.max_connections = options.max_connections;
  pool_options.min_idle = 0;
  pool_options.acquire_timeout = options.acquire_timeout;
  pool_options.after_connect = configure_connection;

  if (file_exists(database_path)) {
    if (auto probed = probe_schema(database_path, pool_options.connection.key, options.busy_timeout); !probed) {
      return std::unexpected(probed.error().to_error());
    }
  } else if (!create) {
    return std::unexpected(
        io_error(Error(fmt::format("the database {} disappeared while it was being opened", path_text(database_path)))));
  }
  auto pool = sql::Pool::create(std::move(pool_options));
  if (!pool) return std::unexpected(pool.error().to_error());
  bool read_only = false;
  {
    auto first = (*pool)->acquire(options.acquire_timeout);
    if (!first) {
      release(*pool, options.close_timeout);
      return std::unexpected(first.error().to_error());
    }
    read_only = first->get().read_only();
  }
  // Whatever the permissions said, SQLite may still have fallen back to
  // reading only (a read-only mount, say).
  if (read_only) {
    release(*pool, options.close_timeout);
    return std::unexpected(not_writable(database_path, Error("SQLite could open it for reading only")));
  }
  return std::move(*pool);
}

// A new database is built whole under a temporary name in the same folder
// (schema, then what `fresh_contents` writes), its log checkpointed into it,
// and only then renamed into place: a start cut short by a kill or a full
// disk leaves no database at all, and the next start is a first launch again.
Status create_database(const fs::path& database_path, const credentials::Secret& key,
                       const ManagerOptions& options) {
  files::FileOperations& files =
      options.encryption.files ? *options.encryption.files : files::posix_file_operations();
  const fs::path building = creation_path(database_path);
  // A copy left by a start that was cut short never held anything else.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto removed = files.remove(fs::path(building.native() + suffix)); !removed) {
      return std::unexpected(io_error(std::move(removed.error())));
    }
  }
  {
    sql::PoolOptions pool_options;
    pool_options.connection.path = building;
    pool_options.connection.create_if_missing = true;
    pool_options.connection.busy_timeout = options.busy_timeout;
    pool_options.connection.key.emplace(key.view());
    pool_options.max_connections = 1;
    pool_options.min_idle = 0;
    pool_options.acquire_timeout = options.acquire_timeout;
    pool_options.after_connect = configure_connection;
    auto pool = sql::Pool::create(std::move(pool_options));
    if (!pool) return std::unexpected(pool.error().to_error());
    auto built = [&]() -> Status {
      if (auto migrated = migrations::run_migrations(**pool); !migrated) {
        return std::unexpected(std::move(migrated.error()));
      }
      if (options.fresh_contents) options.fresh_contents(**pool);
      auto conn = (*pool)->acquire(options.acquire_timeout);
      if (!conn) return std::unexpected(conn.error().to_error());
      return truncate_wal(conn->get());
    }();
    release(*pool, options.close_timeout);
    if (!built) {
      for (const char* suffix : {"", "-wal", "-shm"}) (void)files.remove(fs::path(building.native() + suffix));
      return std::unexpected(Error::wrap(std::move(built.error()),
                                         fmt::format("failed to create the database {}", path_text(database_path))));
    }
  }
  (void)files.remove(fs::path(building.native() + std::string(kShmSuffix)));
  (void)files.remove(fs::path(building.native() + std::string(kWalSuffix)));
  if (auto synced = files.sync(building); !synced) return std::unexpected(io_error(std::move(synced.error())));
  if (auto placed = files.rename(building, database_path); !placed) {
    return std::unexpected(io_error(std::move(placed.error())));
  }
  kLog.info("Created the database {}", path_text(database_path));
  return {};
}

// The schema is brought up to date, then plaintext API keys that older
// versions left in the settings move to the credential store, before any
// command can read them.
Status prepare_contents(sql::Pool& pool, credentials::CredentialBackend& store) {
  if (auto migrated = migrations::run_migrations(pool); !migrated) return std::unexpected(std::move(migrated.error()));
  const AuthContext ctx = resolve_auth_context();
  auto purged = repositories::SettingsRepository::purge_legacy_plaintext_api_keys(pool, ctx, store);
  if (!purged) return std::unexpected(std::move(purged.error()));
  if (*purged > 0) kLog.info("Removed {} legacy plaintext API key(s) from SQLite", *purged);
  return {};
}

// Wipes the legacy plaintext database and its side files the way the
// conversion wipes its own plaintext backup, once the database it was copied
// into is encrypted, opens with its key and passes an integrity check. In any
// other case the legacy file is left exactly as it was.
void retire_legacy_database(sql::Pool& pool, bool encrypted, const fs::path& legacy, files::FileOperations& files) {
  if (!encrypted) {
    kLog.warn("Kept the legacy plaintext database {}: its copy is not encrypted yet", path_text(legacy));
    return;
  }
  auto check = pool.query_scalar<std::string>("PRAGMA quick_check");
  if (!check || *check != "ok") {
    kLog.warn("Kept the legacy plaintext database {}: its encrypted copy did not pass the integrity check",
              path_text(legacy));
    return;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) wipe_file(fs::path(legacy.native() + suffix), files);
  wipe_file(legacy, files);
  kLog.info("Wiped and removed the legacy plaintext database {} after its encrypted copy was verified",
            path_text(legacy));
}

// SQLite's quick integrity check: an error unless it reads "ok".
Status quick_check(sql::Pool& pool, std::chrono::milliseconds timeout) {
  auto conn = pool.acquire(timeout);
  if (!conn) return std::unexpected(conn.error().to_error());
  auto result = conn->get().query_scalar<std::string>("PRAGMA quick_check");
  if (!result) return std::unexpected(result.error().to_error());
  if (*result == "ok") return {};
  return std::unexpected(
      sql::Error::database(sql::codes::corrupt, sql::codes::corrupt,
                           fmt::format("{}: {}", sql::result_text(sql::codes::corrupt), *result))
          .to_error());
}

// A log found at start that was copied aside and may be checkpointed: once
// the pool is open, before anything writes, it is checkpointed into the main
// file. The copy goes only when SQLite took and checkpointed every byte of the
// log's current generation. Frames after the last commit, or part of a frame
// at the end, are what a kill in the middle of a write leaves, but also what
// a log truncated afterwards leaves of its last, committed transaction: the
// copy then stays, with a warning that names it, for it may hold a
// transaction that exists nowhere else. True when the copy may go.
bool settle_start_log(sql::Pool& pool, const StartLogCopy& start_log, std::chrono::milliseconds timeout) {
  auto outcome = [&]() -> Result<CheckpointOutcome> {
    auto conn = pool.acquire(timeout);
    if (!conn) return std::unexpected(conn.error().to_error());
    auto row = checkpoint_wal(conn->get(), "FULL");
    if (!row) return std::unexpected(std::move(row.error()));
    if (row->busy == 0 && row->log == row->checkpointed) {
      if (auto truncated = truncate_wal(conn->get()); !truncated) {
        kLog.warn("The write-ahead log was checkpointed but not truncated: {}", truncated.error().long_form());
      }
    }
    return *row;
  }();
  const LogScan& scan = start_log.scan;
  if (!outcome) {
    kLog.warn("Kept the copy {} of the write-ahead log found at start: the log could not be checkpointed ({})",
              path_text(start_log.copy), outcome.error().long_form());
    return false;
  }
  if (outcome->busy != 0 || outcome->log != outcome->checkpointed) {
    kLog.warn("Kept the copy {} of the write-ahead log found at start: its checkpoint did not complete (busy={}, "
              "log={}, checkpointed={})",
              path_text(start_log.copy), outcome->busy, outcome->log, outcome->checkpointed);
    return false;
  }
  if (scan.ignores_commits() || static_cast<std::uint64_t>(outcome->log) != scan.usable_frames) {
    kLog.warn("Kept the copy {} of the write-ahead log found at start: SQLite took {} of its {} frame(s){}; the "
              "committed transactions in the frames it ignored are only in the copy",
              path_text(start_log.copy), outcome->log, scan.current_frames,
              scan.header_valid ? " (a damaged frame ends the log)" : " (its header is damaged)");
    return false;
  }
  if (scan.drops_anything()) {
    kLog.warn("Kept the copy {} of the write-ahead log found at start: it ends in the middle of a transaction ({} "
              "frame(s) and {} byte(s) after its last commit), which SQLite dropped; it may have been saved before "
              "the log was cut short",
              path_text(start_log.copy), scan.current_frames - scan.usable_frames, scan.trailing_bytes);
    return false;
  }
  kLog.info("Checkpointed all {} frame(s) of the write-ahead log found at start; removed its copy", outcome->log);
  return true;
}

}  // namespace

fs::path creation_path(const fs::path& database_path) { return fs::path(database_path.native() + ".creating"); }

std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(data, i, length, c);  // ICU's strict UTF-8: overlong forms and surrogates are errors
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      // One replacement per byte that starts no valid sequence.
      i = start + 1;
    } else {
      out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

Result<bool> is_plaintext_sqlite(const fs::path& path) {
  const auto fd = files::open(path, files::OpenFlags{.follow_link = true});
  if (!fd) {
    if (fd.error() == ENOENT) return false;
    return std::unexpected(
        Error::wrap(Error::from_errno(fd.error()), fmt::format("failed to open {} for header probe", path_text(path))));
  }
  char header[16];
  const auto have = files::read_at(fd->get(), header, sizeof header, 0);
  if (!have) {
    return std::unexpected(
        Error::wrap(Error::from_errno(have.error()), fmt::format("failed to read header of {}", path_text(path))));
  }
  if (*have < sizeof header) return false;
  static constexpr char kHeader[16] = "SQLite format 3";  // 15 characters and the zero byte
  return std::memcmp(header, kHeader, sizeof header) == 0;
}

DatabaseManager::DatabaseManager(Private, std::shared_ptr<sql::Pool> pool, bool encrypted, fs::path database_path,
                                 std::chrono::milliseconds close_timeout)
    : pool_(std::move(pool)),
      maintenance_lock_(std::make_shared<std::mutex>()),
      encrypted_(encrypted),
      database_path_(std::move(database_path)),
      close_timeout_(close_timeout) {}

DatabaseManager::~DatabaseManager() = default;

std::string DatabaseManager::kept_changes_notice() const {
  std::vector<std::string> kept;
  if (kept_log_copy_) kept.push_back(path_text(*kept_log_copy_));
  for (const auto& f : set_aside_) kept.push_back(path_text(f.moved_to));
  if (kept.empty()) return {};
  std::string where;
  for (const auto& k : kept) where += "\n" + k;
  return fmt::format(
      "Pelko could not read back all of the changes it was writing when it last stopped: the newest of them may be "
      "missing from your meetings. Nothing was deleted: {} kept beside the database, so that they can be "
      "recovered:{}",
      kept.size() == 1 ? "they are" : "the files that hold them are", where);
}

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open(const fs::path& database_path,
                                                               const fs::path& legacy_database_path,
                                                               const ManagerOptions& options) {
  auto opened = open_steps(database_path, legacy_database_path, options);
  if (opened || !is_disk_full(opened.error())) return opened;
  // "disk I/O error" is what SQLite says when even its log index finds no
  // room; the user is told what to free, and where.
  Error full = opened.error().long_form().starts_with("the disk is full")
                   ? std::move(opened.error())
                   : Error::wrap(std::move(opened.error()),
                                 disk_full_text("the database could not be opened", database_path.parent_path(),
                                                std::nullopt),
                                 ErrorKind::Io);
  // The meetings stay readable: refusing the whole start until the disk has
  // room for the log's copy would lock the user out of them.
  auto read_only = open_read_only(database_path, options, full);
  if (read_only) return read_only;
  kLog.error("The database could not be opened for reading either: {}", read_only.error().long_form());
  return std::unexpected(std::move(full));
}

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open_read_only(const fs::path& database_path,
                                                                         const ManagerOptions& options,
                                                                         const Error& full) {
  credentials::CredentialBackend& store = options.credentials ? *options.credentials : secrets::default_backend();
  auto file = probe_database_file(database_path, false);
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file == DatabaseFile::Missing) return fail("there is no database to read");
  StoreAnswer answer = read_stored_key(store);
  if (*file == DatabaseFile::Encrypted && answer.state != StoredKey::Present) {
    return fail("the database key is not available", ErrorKind::Unavailable);
  }

  // SQLite's read-only opens still map the log's index (-shm), which needs
  // room on the disk. A connection in exclusive locking mode keeps that index
  // in its own memory instead (so there is one connection), and query_only
  // refuses every write before it reaches the disk. The log is read, never
  // checkpointed: the committed transactions in it are seen.
  sql::PoolOptions pool_options;
  pool_options.connection.path = database_path;
  pool_options.connection.create_if_missing = false;
  pool_options.connection.read_schema = false;
  pool_options.connection.busy_timeout = options.busy_timeout;
  pool_options.connection.keep_log_on_close = true;
  if (*file == DatabaseFile::Encrypted) pool_options.connection.key.emplace(answer.key->view());
  answer.key.reset();
  pool_options.max_connections = 1;
  pool_options.min_idle = 0;
  pool_options.acquire_timeout = options.acquire_timeout;
  pool_options.after_connect = [](sql::Connection& conn) -> sql::Status {
    if (auto r = conn.query_scalar<std::string>("PRAGMA locking_mode = EXCLUSIVE"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    for (const char* pragma : {"PRAGMA query_only = ON", "PRAGMA foreign_keys = ON"}) {
      if (auto r = conn.execute(pragma); !r) return std::unexpected(std::move(r.error()));
    }
    // The first page read: a wrong key fails here.
    if (auto r = conn.query_scalar<std::int64_t>("SELECT count(*) FROM sqlite_master"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return {};
  };
  auto pool = sql::Pool::create(std::move(pool_options));
  if (!pool) return std::unexpected(pool.error().to_error());

  // A schema this build would migrate cannot be read as it expects.
  auto version = (*pool)->query_scalar<std::int64_t>("SELECT MAX(version) FROM _schema_migrations");
  const auto known = migrations::all_migrations();
  if (!version || known.empty() || *version != known.back().version) {
    release(*pool, options.close_timeout);
    if (!version) return std::unexpected(version.error().to_error());
    return fail("its schema needs an update, which cannot be written");
  }

  auto manager = std::make_shared<DatabaseManager>(Private{}, std::move(*pool), *file == DatabaseFile::Encrypted,
                                                   database_path, options.close_timeout);
  manager->credentials_ = &store;
  manager->read_only_notice_ =
      fmt::format("Pelko opened your meetings read-only: {}. You can read them, but nothing can be saved or changed "
                  "until you free space there and start Pelko again.",
                  full.message());
  kLog.warn("Opened the database read-only after a full disk: {}", full.long_form());
  return manager;
}

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open_steps(const fs::path& database_path,
                                                                     const fs::path& legacy_database_path,
                                                                     const ManagerOptions& options) {
  credentials::CredentialBackend& store = options.credentials ? *options.credentials : secrets::default_backend();
  files::FileOperations& files =
      options.encryption.files ? *options.encryption.files : files::posix_file_operations();

  if (auto made = ensure_folder(database_path); !made) return std::unexpected(std::move(made.error()));

  // A conversion interrupted with the database moved aside is rolled back
  // before anything looks for the file (or copies the legacy file over it).
  if (auto recovered = recover_interrupted_encryption(database_path, files); !recovered) {
    return std::unexpected(io_error(std::move(recovered.error())));
  }

  auto copied = take_over_legacy_database(database_path, legacy_database_path);
  if (!copied) return std::unexpected(std::move(copied.error()));

  auto file = probe_database_file(database_path, *copied);
  if (!file) return std::unexpected(std::move(file.error()));

  if (*file != DatabaseFile::Missing) {
    if (auto writable = ensure_writable(database_path); !writable) return std::unexpected(std::move(writable.error()));
  }

  // A log left by a process that did not finish its exit clean-up is copied
  // aside before anything opens the database.
  std::optional<StartLogCopy> start_log;
  if (*file != DatabaseFile::Missing) {
    auto copied_log = copy_start_log(database_path, files);
    if (!copied_log) return std::unexpected(std::move(copied_log.error()));
    start_log = std::move(*copied_log);
  }
  // Until the log is settled, its copy is redundant: a failed open leaves the
  // log itself untouched, and recovery moves it aside whole. Copies go the way
  // the conversion's plaintext files go (overwritten, then deleted): the copy
  // of a plaintext log is plaintext.
  struct DropCopy {
    std::optional<StartLogCopy>& log;
    files::FileOperations& files;
    ~DropCopy() {
      if (log) wipe_file(log->copy, files);
    }
  } drop_copy{start_log, files};

  auto key = obtain_key(database_path, *file, read_stored_key(store), store, options.encryption);
  if (!key) return std::unexpected(std::move(key.error()));
  const bool encrypted = key->has_value();

  const fs::path wal(database_path.native() + std::string(kWalSuffix));
  // The copy of the log this start keeps because it may hold transactions
  // the opened database lacks.
  std::optional<fs::path> kept_log_copy;
  if (start_log && !file_exists(wal) && start_log->scan.ignores_commits()) {
    // The conversion to an encrypted database checkpointed the plaintext log
    // and wiped it; the frames SQLite did not take are only in the copy.
    kLog.warn("Kept the copy {} of the write-ahead log found at start: SQLite did not take every committed frame of "
              "it before the database was encrypted; the copy is not encrypted",
              path_text(start_log->copy));
    kept_log_copy = start_log->copy;
    start_log.reset();
    (void)prune_log_copies(database_path, files);
  }

  std::vector<SetAsideFile> set_aside;
  if (start_log && encrypted && file_exists(wal)) {
    auto foreign = pages_not_under_key(database_path, start_log->copy, start_log->scan, sql::Key((**key).view()));
    if (!foreign) {
      return std::unexpected(Error::wrap(
          std::move(foreign.error()),
          fmt::format("failed to check the write-ahead log {} against the database key", path_text(wal))));
    }
    if (!foreign->empty()) {
      // Checkpointed, those pages would replace readable ones in the main
      // file with pages nothing can decrypt.
      kLog.error("The write-ahead log {} holds {} of {} page(s) that do not decrypt with the database key ({}); "
                 "setting it aside with its index and opening the database without it",
                 path_text(wal), foreign->size(), start_log->scan.pages.size(),
                 foreign->size() == start_log->scan.pages.size() ? "it was written under another key, or is damaged"
                                                                 : "they are damaged");
      set_aside = set_aside_log_files(database_path, side_file_stamp());
      if (file_exists(wal)) {
        return std::unexpected(io_error(Error(fmt::format(
            "the write-ahead log {} does not decrypt with the database key and could not be moved aside; move it "
            "away by hand to open the database",
            path_text(wal)))));
      }
      // The set-aside log holds every byte of the copy.
      wipe_file(start_log->copy, files);
      start_log.reset();
    }
  }

  if (*file == DatabaseFile::Missing) {
    if (auto created = create_database(database_path, **key, options); !created) {
      return std::unexpected(std::move(created.error()));
    }
  }

  // An open that fails after the log was set aside says where it went.
  auto failed = [&set_aside](Error error) {
    if (set_aside.empty()) return std::unexpected(std::move(error));
    return std::unexpected(Error::wrap(std::move(error),
                                       fmt::format("the write-ahead log was set aside ({}; kept for manual recovery) "
                                                   "and the open failed",
                                                   describe_set_aside(set_aside))));
  };

  auto pool = open_pool(database_path, /*create=*/false, std::move(*key), options);
  if (!pool) return failed(std::move(pool.error()));

  if (start_log && file_exists(start_log->copy) && file_exists(wal)) {
    // Each page of an encrypted log was authenticated above. An unencrypted
    // log is read through first, so that damage in it fails the open (and
    // recovery sets the log aside) rather than being checkpointed.
    if (!encrypted) {
      if (auto checked = quick_check(**pool, options.acquire_timeout); !checked) {
        release(*pool, options.close_timeout);
        return failed(std::move(checked.error()));
      }
    }
    if (settle_start_log(**pool, *start_log, options.acquire_timeout)) {
      wipe_file(start_log->copy, files);
    } else {
      kept_log_copy = start_log->copy;
      (void)prune_log_copies(database_path, files);
    }
    start_log.reset();
  }

  if (auto prepared = prepare_contents(**pool, store); !prepared) {
    release(*pool, options.close_timeout);
    return failed(std::move(prepared.error()));
  }

  // The legacy plaintext file's data now lives in the database: once that is
  // encrypted and sound, nothing of the legacy file may stay readable on disk.
  if (*copied) retire_legacy_database(**pool, encrypted, legacy_database_path, files);

  auto manager = std::make_shared<DatabaseManager>(Private{}, std::move(*pool), encrypted, database_path,
                                                   options.close_timeout);
  manager->credentials_ = &store;
  manager->set_aside_ = std::move(set_aside);
  manager->kept_log_copy_ = std::move(kept_log_copy);

  // A deletion whose clean-up an earlier run did not finish is finished now;
  // failing it again only delays it, it never stops the open.
  if (auto maintained = run_pending_privacy_maintenance(*manager->pool_); !maintained) {
    kLog.warn("Local privacy maintenance remains pending and will be retried: {}", maintained.error().long_form());
  }

  return manager;
}

DatabaseManager::CleanupOutcome DatabaseManager::cleanup() {
  std::call_once(cleaned_, [this] {
    kLog.info("Starting database cleanup...");
    auto checkpointed = [&]() -> Status {
      // A read-only open writes nothing, the log included.
      if (read_only()) return {};
      auto conn = pool_->acquire(std::min(close_timeout_, std::chrono::milliseconds(30'000)));
      if (!conn) return std::unexpected(conn.error().to_error());
      // A checkpoint that a reader kept from finishing reports busy in its
      // row rather than as an error; truncate_wal reads that row.
      return truncate_wal(conn->get());
    }();
    if (checkpointed) {
      kLog.info("WAL checkpoint completed successfully");
    } else {
      kLog.warn("WAL checkpoint failed (non-fatal): {}", checkpointed.error().long_form());
      cleanup_outcome_.checkpoint_failure = std::move(checkpointed.error());
    }

    if (pool_->close(close_timeout_)) {
      kLog.info("Database connection pool closed");
    } else {
      cleanup_outcome_.pool_closed = false;
      kLog.log(log::Level::Warn,
               fmt::format("Database connection pool did not close within {} ms; connections still in use close "
                           "when their holders give them back",
                           close_timeout_.count()),
               {{"in_use", pool_->size()}});
    }
  });
  return cleanup_outcome_;
}

}  // namespace pelko::database
