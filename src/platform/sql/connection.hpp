#pragma once
// One SQLCipher connection. Not thread-safe: a connection is used by one
// thread at a time (the pool hands each out to one holder).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/error.hpp"
#include "platform/sql/key.hpp"
#include "platform/sql/statement.hpp"

struct sqlite3;

namespace pelko::sql {

class Transaction;  // platform/sql/transaction.hpp

struct ConnectionOptions {
  std::filesystem::path path;
  // Raw key as 64 hex digits; no key opens a plain database.
  std::optional<Key> key;
  bool create_if_missing = true;
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{5000};
  // Closing the last connection of a database in WAL mode checkpoints the log
  // into the file and deletes it, unless this is set (from the moment the
  // file is opened, so a connection that fails to open leaves the log alone too).
  bool keep_log_on_close = false;
  // Whether the open reads the schema, which checks the key. Without it
  // nothing is read, for statements that must come before the first page is
  // (SQLCipher's page size, and its page check on a file with holes).
  bool read_schema = true;

  // A connection to an existing file that leaves its log as it found it
  // (for probes and for code that checkpoints explicitly).
  static ConnectionOptions keeping_log(std::filesystem::path path, std::optional<Key> key,
                                       std::chrono::milliseconds busy_timeout) {
    ConnectionOptions options;
    options.path = std::move(path);
    options.key = std::move(key);
    options.create_if_missing = false;
    options.busy_timeout = busy_timeout;
    options.keep_log_on_close = true;
    return options;
  }
};

// A scalar SQL function of one integer argument, defined on one connection
// while this object lives (Connection::define_function). The body sees the
// argument as a 64-bit integer (NULL as 0, text as SQLite converts it) and
// answers an integer; a throw is the statement's error. Dropping it removes the
// function; should a statement of the connection still be running then, the
// function stays defined but answers NULL until the connection closes or the
// name is defined again.
class ScopedFunction {
 public:
  using Body = std::function<std::int64_t(std::int64_t)>;

  ScopedFunction(ScopedFunction&& other) noexcept;
  ScopedFunction& operator=(ScopedFunction&&) = delete;
  ScopedFunction(const ScopedFunction&) = delete;
  ScopedFunction& operator=(const ScopedFunction&) = delete;
  ~ScopedFunction();

  struct Box;  // the body, owned by the connection's function table

 private:
  friend class Connection;
  ScopedFunction(sqlite3* db, std::string name, Box* box) : db_(db), name_(std::move(name)), box_(box) {}

  sqlite3* db_ = nullptr;
  std::string name_;
  Box* box_ = nullptr;
};

// A failed backup: SQLite's error on the target connection, and whether the
// copy had begun (its start can fail too: a target that is busy, say).
struct BackupFailure {
  bool started = false;
  Error error;
};

class Connection {
 public:
  // Opens the file, applies the key as the very first statement and checks it
  // by reading sqlite_master (unless `read_schema` is off). A malformed key is refused (Protocol) before the
  // file is touched; a wrong key is the Database error "file is not a database".
  static Result<Connection> open(const ConnectionOptions& options);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement (trailing whitespace and semicolons allowed).
  Result<Statement> prepare(std::string_view sql);

  // Runs one statement with its parameters; the number of rows changed.
  template <class... P>
  Result<std::uint64_t> execute(std::string_view sql, const P&... params) {
    auto stmt = prepare_bound(sql, params...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->execute();
  }

  // Runs several statements separated by semicolons, without parameters.
  Status execute_batch(std::string_view sql);

  template <class T = void, class F, class... P>
  Result<std::vector<detail::row_type_t<T, F>>> query_all(std::string_view sql, F&& mapper, const P&... params) {
    auto stmt = prepare_bound(sql, params...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->template all<T>(std::forward<F>(mapper));
  }

  // RowNotFound when the query yields no row.
  template <class T = void, class F, class... P>
  Result<detail::row_type_t<T, F>> query_one(std::string_view sql, F&& mapper, const P&... params) {
    auto stmt = prepare_bound(sql, params...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->template one<T>(std::forward<F>(mapper));
  }

  template <class T = void, class F, class... P>
  Result<std::optional<detail::row_type_t<T, F>>> query_optional(std::string_view sql, F&& mapper,
                                                                 const P&... params) {
    auto stmt = prepare_bound(sql, params...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->template optional<T>(std::forward<F>(mapper));
  }

  // The first column of the first row; RowNotFound when there is no row.
  template <class T, class... P>
  Result<T> query_scalar(std::string_view sql, const P&... params) {
    auto stmt = prepare_bound(sql, params...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->template scalar<T>();
  }

  // Defines `name` (one argument) for this connection's statements, direct
  // use only (no trigger or view can call it). Statements prepared while it
  // lives may use it; the body runs on the thread that steps them.
  Result<ScopedFunction> define_function(std::string_view name, ScopedFunction::Body body);

  // BEGIN (deferred) and BEGIN IMMEDIATE; a Protocol error when a transaction
  // is already open on this connection. Defined in transaction.cpp.
  Result<Transaction> begin();
  Result<Transaction> begin_immediate();
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::uint64_t changes() const;

  // Whether the main database is open read-only (asked for, or all the file
  // allowed).
  bool read_only() const;

  // Copies every committed page of this connection's main database, its
  // log's included, over `target`'s main database in one step.
  std::expected<void, BackupFailure> backup_to(Connection& target) const;

  // The SQLite handle, for backups and checkpoints. Owned by this object.
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  template <class... P>
  Result<Statement> prepare_bound(std::string_view sql, const P&... params) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt;
    if (auto bound = stmt->bind_all(params...); !bound) return std::unexpected(std::move(bound.error()));
    return stmt;
  }

  Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
};

}  // namespace pelko::sql
