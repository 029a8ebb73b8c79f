#include "database/manager.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "shell/context.hpp"
#include "database/encryption.hpp"
#include "database/legacy_copy.hpp"
#include "database/maintenance.hpp"
#include "database/migrations/runner.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "platform/sql/key.hpp"
#include "database/secrets.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::manager");

constexpr std::string_view kKeyUnavailableRefusal =
    "local database is encrypted but its key is unavailable (the OS keychain is locked, or the 'db-key' entry is "
    "missing); refusing to open — retry once the keychain is unlocked, or restore the key";

// A failure of the file system under the toolkit's I/O wording; the cause
// (its errno, its SQLite codes) travels along.
Error io_error(Error cause) {
  return Error::wrap(std::move(cause), "error communicating with database", ErrorKind::Database);
}

// The toolkit's configuration wording ("error with configuration: ...").
Error configuration_error(std::string_view message, ErrorKind kind) {
  return Error(sql::Error::configuration(std::string(message)).text(), kind);
}

// Closing the last connection of a database in WAL mode would otherwise
// checkpoint the log into the main file and delete it. Our connections never
// do: checkpoints are explicit (cleanup) or SQLite's automatic ones, so a log
// that an open failed on is still there, untouched, for recovery to set aside.
void keep_log_on_close(sqlite3* db) { sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

// The statements every new connection runs after its key, in this order.
sql::Status configure_connection(sql::Connection& conn) {
  keep_log_on_close(conn.raw());
  auto mode = conn.query_scalar<std::string>("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "wal") {
    return std::unexpected(sql::Error::configuration(
        fmt::format("the database could not be switched to write-ahead logging (journal mode is {})", *mode)));
  }
  if (auto r = conn.execute("PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn.execute("PRAGMA secure_delete = ON"); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Reads the schema of an existing file on a connection that leaves the log
// alone when it closes, before any pooled connection touches the file: a key
// that does not fit or a damaged schema shows here with the engine's error.
sql::Status probe_schema(const fs::path& path, const std::optional<sql::Key>& key,
                         std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  auto failure = [&](int code) {
    auto error = sql::Error::database(code, db ? sqlite3_extended_errcode(db) : code,
                                      db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  };
  if (rc != SQLITE_OK) return failure(rc);
  keep_log_on_close(db);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  if (key) {
    if (auto keyed = sql::apply_key(db, *key); !keyed) {
      sqlite3_close(db);
      return keyed;
    }
  }
  rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(rc);
  sqlite3_close(db);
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

}  // namespace

std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool valid = len != 0 && i + len <= bytes.size();
    char32_t cp = valid ? (c & (0xFF >> (len + 1))) : 0;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Result<bool> is_plaintext_sqlite(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(
        Error::wrap(Error::from_errno(errno), fmt::format("failed to open {} for header probe", path_text(path))));
  }
  unsigned char header[16];
  std::size_t have = 0;
  std::optional<Error> failure;
  while (have < sizeof header) {
    const ssize_t n = ::read(fd, header + have, sizeof header - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Error::wrap(Error::from_errno(errno), fmt::format("failed to read header of {}", path_text(path)));
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure) return std::unexpected(std::move(*failure));
  if (have < sizeof header) return false;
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

Result<std::shared_ptr<DatabaseManager>> DatabaseManager::open(const fs::path& database_path,
                                                               const fs::path& legacy_database_path,
                                                               const ManagerOptions& options) {
  credentials::CredentialBackend& store = options.credentials ? *options.credentials : secrets::default_backend();

  // 1. Folder.
  if (database_path.has_parent_path() && !file_exists(database_path.parent_path())) {
    std::error_code ec;
    fs::create_directories(database_path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(Error::from_errno(ec.value())));
  }

  // A conversion interrupted with the database moved aside is rolled back
  // before anything looks for the file (or copies the legacy file over it).
  if (auto recovered = recover_interrupted_encryption(database_path); !recovered) {
    return std::unexpected(io_error(std::move(recovered.error())));
  }

  // 2. Legacy copy.
  bool copied_from_legacy = false;
  if (!file_exists(database_path) && file_exists(legacy_database_path)) {
    kLog.info("Copying database from {} to {}", path_text(legacy_database_path), path_text(database_path));
    if (auto copied = copy_legacy_database(legacy_database_path, database_path); !copied) {
      return std::unexpected(io_error(std::move(copied.error())));
    }
    copied_from_legacy = true;
  }

  // 3. Header probe.
  auto plaintext = is_plaintext_sqlite(database_path);
  if (!plaintext) return std::unexpected(io_error(std::move(plaintext.error())));

  // 4. Key.
  const bool exists_now = file_exists(database_path);
  std::optional<credentials::Secret> key;
  if (!exists_now || *plaintext) {
    auto loaded = secrets::load_or_create_db_key(store);
    if (!loaded) {
      if (!exists_now || copied_from_legacy) {
        // Never bring a new unencrypted database into being: without a key,
        // the open stops and leaves no database file behind.
        if (copied_from_legacy) {
          std::error_code ignored;
          fs::remove(database_path, ignored);
        }
        kLog.error(
            "DB encryption key unavailable ({}); refusing to create a new unencrypted database — unlock the OS "
            "credential store and retry.",
            loaded.error().long_form());
        return std::unexpected(Error::wrap(
            loaded.error(),
            sql::Error::configuration("no database key could be obtained from the OS credential store; refusing to "
                                      "create an unencrypted database — unlock or repair the credential store "
                                      "('db-key' entry) and retry")
                .text(),
            ErrorKind::Unavailable));
      }
      kLog.error(
          "DB encryption key unavailable ({}); opening the local database UNENCRYPTED (plaintext at rest) for now — "
          "will retry acquiring the key and encrypting on the next launch.",
          loaded.error().long_form());
    } else {
      if (auto converted = encrypt_plaintext_database(database_path, *loaded, options.encryption); !converted) {
        kLog.error(
            "At-rest DB encryption conversion FAILED ({}); opening the local database UNENCRYPTED (plaintext at "
            "rest) for now — will retry the conversion on the next launch. No data is lost; the file was already "
            "plaintext.",
            converted.error().long_form());
        loaded->clear();
      } else {
        key = std::move(*loaded);
      }
    }
  } else {
    auto loaded = secrets::load_db_key(store);
    if (!loaded) {
      // Nothing is created or written; the store's own failure is the cause.
      return std::unexpected(Error::wrap(std::move(loaded.error()),
                                         sql::Error::configuration(std::string(kKeyUnavailableRefusal)).text(),
                                         ErrorKind::Unavailable));
    }
    if (!*loaded) return std::unexpected(configuration_error(kKeyUnavailableRefusal, ErrorKind::Unavailable));
    if (auto converted = encrypt_plaintext_database(database_path, **loaded, options.encryption); !converted) {
      return std::unexpected(Error::wrap(std::move(converted.error()),
                                         configuration_error("database encryption conversion failed", ErrorKind::Database)
                                             .message(),
                                         ErrorKind::Database));
    }
    key = std::move(**loaded);
  }

  // 5. Options.
  sql::PoolOptions pool_options;
  pool_options.connection.path = database_path;
  pool_options.connection.create_if_missing = true;
  pool_options.connection.busy_timeout = options.busy_timeout;
  if (key) pool_options.connection.key.emplace(key->view());
  const bool encrypted = key.has_value();
  key.reset();  // the Secret wipes itself; the pool keeps its own copy for new connections
  pool_options.max_connections = options.max_connections;
  pool_options.min_idle = 0;
  pool_options.acquire_timeout = options.acquire_timeout;
  pool_options.after_connect = configure_connection;

  // 6. Pool, with its first connection opened at once.
  if (file_exists(database_path)) {
    if (auto probed = probe_schema(database_path, pool_options.connection.key, options.busy_timeout); !probed) {
      return std::unexpected(probed.error().to_error());
    }
  }
  auto pool = sql::Pool::create(std::move(pool_options));
  if (!pool) return std::unexpected(pool.error().to_error());
  {
    auto first = (*pool)->acquire(options.acquire_timeout);
    if (!first) {
      release(*pool, options.close_timeout);
      return std::unexpected(first.error().to_error());
    }
  }

  // 7. Migrations.
  if (auto migrated = migrations::run_migrations(**pool); !migrated) {
    release(*pool, options.close_timeout);
    return std::unexpected(migrated.error());
  }

  // 8. Context.
  const AuthContext ctx = resolve_auth_context();

  // 9. Legacy plaintext API keys.
  auto purged = repositories::SettingsRepository::purge_legacy_plaintext_api_keys(**pool, ctx);
  if (!purged) {
    release(*pool, options.close_timeout);
    return std::unexpected(purged.error().to_error());
  }
  if (*purged > 0) kLog.info("Removed {} legacy plaintext API key(s) from SQLite", *purged);

  // 10. Manager.
  auto manager = std::make_shared<DatabaseManager>(Private{}, std::move(*pool), encrypted, database_path,
                                                   options.close_timeout);

  // 11. Privacy maintenance left pending by an earlier run.
  if (auto maintained = run_pending_privacy_maintenance(*manager->pool_); !maintained) {
    kLog.warn("Local privacy maintenance remains pending and will be retried: {}", maintained.error().long_form());
  }

  return manager;
}

void DatabaseManager::cleanup() {
  std::call_once(cleaned_, [this] {
    kLog.info("Starting database cleanup...");
    auto checkpointed = [&]() -> Status {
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
    }

    if (pool_->close(close_timeout_)) {
      kLog.info("Database connection pool closed");
    } else {
      kLog.log(log::Level::Warn,
               fmt::format("Database connection pool did not close within {} ms; connections still in use close "
                           "when their holders give them back",
                           close_timeout_.count()),
               {{"in_use", pool_->size()}});
    }
  });
}

}  // namespace pelko::database
