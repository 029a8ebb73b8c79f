/*
 * Wraps an SQLite handle in an owning object: opening validates the options, applies the key and
 * reads the schema, and the destructor closes the handle. Statements are compiled here one at a
 * time, with batches and backups going straight to SQLite's own calls. Failures are turned into
 * Error values from the handle's current message and codes, so they have to be read before another
 * call on that handle replaces them. Scoped functions hand their body to SQLite's function table
 * and keep a pointer to it for switching it off later.
 */
#include "platform/sql/connection.hpp"

#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <sqlcipher/sqlite3.h>

#include "platform/base/log.hpp"

namespace pelko::sql {

namespace {

const log::Logger kLog("app_lib::platform::sql");

}  // namespace

Result<Connection> Connection::open(const ConnectionOptions& options) {
  // Everything that can be checked is checked before the file is touched.
  if (options.key) {
    if (auto ok = options.key->check(); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (options.path.empty()) return protocol("the database path is empty");
  const auto busy_ms = options.busy_timeout.count();
  // SQLite takes the time-out as an int of milliseconds, so a larger count would be cut by the
  // cast further down.
  if (busy_ms < 0 || busy_ms > std::numeric_limits<int>::max()) return protocol("the busy time-out is out of range");

  // NOMUTEX drops SQLite's own locking of the handle, which is why two threads must not use one
  // connection at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  }

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  // From here on the handle belongs to `conn`, which closes it on every path.
  Connection conn(db);
  // The error is built while the handle is still open; `conn` closes it only after the return
  // value exists.
  if (rc != SQLITE_OK) return std::unexpected(error_from(db, rc));
  if (options.keep_log_on_close) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

  // Set before the schema read below, so that this read already waits for a locked database.
  sqlite3_busy_timeout(db, static_cast<int>(busy_ms));

  if (options.key) {
    if (auto keyed = apply_key(db, *options.key); !keyed) return std::unexpected(std::move(keyed.error()));
  }

  // The key is only checked when a page is read: a wrong key fails here with
  // "file is not a database".
  if (options.read_schema) {
    if (auto check = conn.query_scalar<std::int64_t>("SELECT count(*) FROM sqlite_master"); !check) {
      return std::unexpected(std::move(check.error()));
    }
  }

  kLog.log(log::Level::Debug, "opened database",
           {{"encrypted", options.key.has_value()}, {"read_only", options.read_only}});
  return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Closing a null handle does nothing, which covers moved-from objects. With statements still
// unfinalized, close_v2 defers the real close until the last of them is finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

Error error_from(sqlite3* db, int rc) {
  // Without a handle there is no message to ask for, so the generic text of the code stands in,
  // and the code serves as the extended one too.
  if (db == nullptr) return Error::database(rc, rc, sqlite3_errstr(rc));
  Error e = Error::database(rc, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  // The errno is the last one SQLite saw, meaningful only for these codes.
  const int primary = rc & 0xff;
  if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) {
    e.with_system_errno(sqlite3_system_errno(db));
  }
  return e;
}

Error Connection::last_error(int rc) const { return error_from(db_, rc); }

struct ScopedFunction::Box {
  Body body;
};

namespace {

void call_scoped_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* box = static_cast<ScopedFunction::Box*>(sqlite3_user_data(context));
  if (!box->body || argc != 1) {
    sqlite3_result_null(context);
    return;
  }
  // An exception must not unwind through SQLite's C frames, so it becomes the error of the running
  // statement.
  try {
    sqlite3_result_int64(context, box->body(sqlite3_value_int64(argv[0])));
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

void destroy_scoped_function(void* box) { delete static_cast<ScopedFunction::Box*>(box); }

}  // namespace

Result<ScopedFunction> Connection::define_function(std::string_view name, ScopedFunction::Body body) {
  // SQLite needs a terminated name, which a string_view doesn't promise; the copy is also kept for
  // removing the function later.
  std::string owned(name);
  auto* box = new ScopedFunction::Box{std::move(body)};
  // On failure SQLite calls the destructor itself.
  const int rc = sqlite3_create_function_v2(db_, owned.c_str(), 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, box,
                                            call_scoped_function, nullptr, nullptr, destroy_scoped_function);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return ScopedFunction(db_, std::move(owned), box);
}

ScopedFunction::ScopedFunction(ScopedFunction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)), box_(std::exchange(other.box_, nullptr)) {}

ScopedFunction::~ScopedFunction() {
  if (box_ == nullptr) return;
  // Emptying the body first releases what it captured and makes the callback answer NULL should
  // the removal be refused.
  box_->body = nullptr;
  // Removing the definition destroys the box; while a statement still runs
  // SQLite refuses (SQLITE_BUSY) and the box lives on with the connection.
  sqlite3_create_function_v2(db_, name_.c_str(), 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.empty()) return protocol("the statement text holds no statement");
  // The length is passed as an int, so a text of 2147483647 bytes or more is refused instead of
  // being cut.
  if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return protocol("the statement text is too long");
  }
  const char* const begin = sql.data();
  const char* const end = begin + sql.size();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, begin, static_cast<int>(sql.size()), 0, &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // SQLite reports success with no statement when the text is only whitespace or comments.
  if (raw == nullptr) return protocol("the statement text holds no statement");
  Statement stmt(raw);

  // Whatever follows must be whitespace, semicolons or comments: a second
  // statement would silently never run.
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail), 0, &extra, &next);
    sqlite3_finalize(extra);
    // After "SELECT 1; -- note" the rest compiles to nothing and is accepted; after "SELECT 1;
    // SELECT 2" it yields a statement and is refused. A rest that fails to compile is refused with
    // the same message.
    if (rc != SQLITE_OK || extra != nullptr) {
      return protocol("the statement text holds more than one statement; use execute_batch");
    }
    // Without progress the loop would compile the same rest forever.
    if (next == tail) break;
    tail = next;
  }
  return stmt;
}

// Statements ahead of a failing one have already run, and keep their effect unless the caller
// wrapped the batch in a transaction.
Status Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  // The copy of the message isn't needed, as last_error reads the text from the handle; freeing
  // null is harmless.
  sqlite3_free(message);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// Autocommit is off exactly while a transaction is open. A moved-from connection answers false.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite answers -1 for an unknown database name, so the result is compared with 1 and not used as
// a truth value.
bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

std::expected<void, BackupFailure> Connection::backup_to(Connection& target) const {
  // SQLite's codes travel with the message, so that a full disk reads as one.
  auto failure = [&](bool started, int code) {
    return std::unexpected(BackupFailure{
        started, Error::database(code, sqlite3_extended_errcode(target.db_), sqlite3_errmsg(target.db_))});
  };
  sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
  if (backup == nullptr) return failure(false, sqlite3_errcode(target.db_));
  const int step = sqlite3_backup_step(backup, -1);
  // Finish is called whatever the step returned, since it releases the backup object.
  const int finished = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finished != SQLITE_OK) {
    // The step's own code is preferred: a busy step (5) can be followed by a finish that returns
    // 0, which would read as success.
    return failure(true, step != SQLITE_DONE && step != SQLITE_OK ? step : finished);
  }
  return {};
}

std::uint64_t Connection::changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(db_)); }

}  // namespace pelko::sql
