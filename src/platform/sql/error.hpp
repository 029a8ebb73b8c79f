#pragma once
// Errors of the database layer. Each carries a kind that callers can branch on,
// the value its text is built from, and, for errors reported by SQLite, the
// primary and extended result codes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/result.hpp"

struct sqlite3;

namespace pelko::sql {

enum class ErrorKind {
  Database,                // reported by SQLite
  Protocol,                // invalid argument or invalid data
  RowNotFound,             // a single-row read found no row
  ColumnDecode,            // a column could not be decoded
  Decode,                  // a value could not be decoded
  Encode,                  // a value could not be encoded for binding
  ColumnNotFound,
  ColumnIndexOutOfBounds,
  Io,
  PoolTimedOut,
  PoolClosed,
  WorkerCrashed,
  Configuration,
  TypeNotFound,
  Cancelled,               // the caller stopped the operation before it ended
};

std::string_view to_string(ErrorKind kind);

// SQLite primary result codes that callers need to recognise without including
// SQLite's own header (the values are checked against it in error.cpp).
namespace codes {
inline constexpr int error = 1;
inline constexpr int busy = 5;
inline constexpr int locked = 6;
inline constexpr int readonly = 8;
inline constexpr int ioerr = 10;
inline constexpr int corrupt = 11;
inline constexpr int full = 13;
inline constexpr int cantopen = 14;
inline constexpr int constraint = 19;
inline constexpr int notadb = 26;
}  // namespace codes

// SQLite's own text for a result code ("database or disk is full").
std::string_view result_text(int code);

class Error {
 public:
  // SQLite's message with its result codes; `code` may be an extended code,
  // the primary code is taken from its low byte.
  static Error database(int code, int extended_code, std::string message);
  static Error protocol(std::string message);
  static Error row_not_found();
  // `column` is either an index ("2") or a quoted name ("\"title\"").
  static Error column_decode(std::string column, std::string cause);
  static Error column_decode(int index, std::string cause);
  static Error column_decode(std::string_view name, std::string cause);
  static Error decode(std::string message);
  static Error encode(std::string message);
  static Error column_not_found(std::string name);
  static Error column_index_out_of_bounds(std::size_t len, std::int64_t index);
  static Error io(std::string message);
  static Error pool_timed_out();
  static Error pool_closed();
  static Error worker_crashed();
  static Error configuration(std::string message);
  static Error type_not_found(std::string type_name);
  static Error cancelled(std::string reason);

  ErrorKind kind() const { return kind_; }
  // Primary and extended SQLite result codes; 0 unless kind() is Database.
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  // The errno of the system call behind an I/O failure SQLite reported
  // (sqlite3_system_errno); 0 when none is known.
  int system_errno() const { return system_errno_; }
  Error& with_system_errno(int value) {
    system_errno_ = value;
    return *this;
  }
  // The value the text is built from (SQLite's message, the cause, the name).
  const std::string& detail() const { return detail_; }
  // For ColumnDecode: the column index or quoted name.
  const std::string& column() const { return column_; }

  // The display text, e.g. "error returned from database: file is not a database".
  std::string text() const;

  // The application-wide error: message = text(), the kind that says the
  // most of it (Database for what SQLite reported, InvalidData for
  // arguments and values that could not be used, NotFound for a missing
  // row, Cancelled), and for errors SQLite reported, its result codes.
  pelko::Error to_error() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_ = ErrorKind::Database;
  int code_ = 0;
  int extended_code_ = 0;
  int system_errno_ = 0;
  std::string detail_;
  std::string column_;
  std::size_t len_ = 0;
  std::int64_t index_ = 0;
};

// The error SQLite reported with `rc` on `db` (null: only the code is
// known): its message and codes, and for I/O failures and a full disk the
// errno of the system call behind them.
Error error_from(sqlite3* db, int rc);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// For argument checks: `return sql::protocol("...")`.
inline std::unexpected<Error> protocol(std::string message) {
  return std::unexpected(Error::protocol(std::move(message)));
}

// Carries a database result into the application's error type.
template <class T>
pelko::Result<T> lift(Result<T> r) {
  if (!r) return std::unexpected(r.error().to_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace pelko::sql

template <>
struct fmt::formatter<pelko::sql::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelko::sql::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
