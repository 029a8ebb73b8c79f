/*
 * Builds the database layer's errors, renders them as text and converts them to the
 * application-wide error. The factories store only the parts that a kind needs, and the sentence
 * is put together when text() is called. Conversion uses that text as its message, picks a broader
 * kind and attaches SQLite's codes and the errno where they apply. Adding a kind therefore means
 * extending the name, text and general-kind switches together.
 */
#include "platform/sql/error.hpp"

#include <sqlcipher/sqlite3.h>

namespace pelko::sql {

// These stop the build if a constant in the header drifts from SQLite's value, so callers can
// compare codes without including its header.
static_assert(codes::error == SQLITE_ERROR);
static_assert(codes::busy == SQLITE_BUSY);
static_assert(codes::locked == SQLITE_LOCKED);
static_assert(codes::readonly == SQLITE_READONLY);
static_assert(codes::ioerr == SQLITE_IOERR);
static_assert(codes::corrupt == SQLITE_CORRUPT);
static_assert(codes::full == SQLITE_FULL);
static_assert(codes::cantopen == SQLITE_CANTOPEN);
static_assert(codes::constraint == SQLITE_CONSTRAINT);
static_assert(codes::notadb == SQLITE_NOTADB);

// The view stays valid because SQLite returns static text here, which nobody has to free.
std::string_view result_text(int code) { return sqlite3_errstr(code); }

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Database: return "database";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::RowNotFound: return "row not found";
    case ErrorKind::ColumnDecode: return "column decode";
    case ErrorKind::Decode: return "decode";
    case ErrorKind::Encode: return "encode";
    case ErrorKind::ColumnNotFound: return "column not found";
    case ErrorKind::ColumnIndexOutOfBounds: return "column index out of bounds";
    case ErrorKind::Io: return "io";
    case ErrorKind::PoolTimedOut: return "pool timed out";
    case ErrorKind::PoolClosed: return "pool closed";
    case ErrorKind::WorkerCrashed: return "worker crashed";
    case ErrorKind::Configuration: return "configuration";
    case ErrorKind::TypeNotFound: return "type not found";
    case ErrorKind::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new kind is not handled above.
  return "database";
}

Error Error::database(int code, int extended_code, std::string message) {
  Error e(ErrorKind::Database, std::move(message));
  // Extended codes keep the primary code in their low byte: 266 & 0xff gives 10, which is
  // codes::ioerr. The extended code is stored as it came.
  e.code_ = code & 0xff;
  e.extended_code_ = extended_code;
  return e;
}

Error Error::protocol(std::string message) { return Error(ErrorKind::Protocol, std::move(message)); }
Error Error::row_not_found() { return Error(ErrorKind::RowNotFound); }

Error Error::column_decode(std::string column, std::string cause) {
  Error e(ErrorKind::ColumnDecode, std::move(cause));
  e.column_ = std::move(column);
  return e;
}
Error Error::column_decode(int index, std::string cause) {
  return column_decode(std::to_string(index), std::move(cause));
}
// The quotes keep a name apart from an index: a column named 2 is stored as "2" with its quotes,
// while index 2 is stored as the bare digit.
Error Error::column_decode(std::string_view name, std::string cause) {
  return column_decode(fmt::format("\"{}\"", name), std::move(cause));
}

Error Error::decode(std::string message) { return Error(ErrorKind::Decode, std::move(message)); }
Error Error::encode(std::string message) { return Error(ErrorKind::Encode, std::move(message)); }
Error Error::column_not_found(std::string name) { return Error(ErrorKind::ColumnNotFound, std::move(name)); }

// No detail is stored, so detail() is empty for this kind; text() works from the two numbers. With
// len 3 and index 5 it ends in "the len is 3, but the index is 5". The index is signed, so a
// negative one is shown as given.
Error Error::column_index_out_of_bounds(std::size_t len, std::int64_t index) {
  Error e(ErrorKind::ColumnIndexOutOfBounds);
  e.len_ = len;
  e.index_ = index;
  return e;
}

Error Error::io(std::string message) { return Error(ErrorKind::Io, std::move(message)); }
Error Error::pool_timed_out() { return Error(ErrorKind::PoolTimedOut); }
Error Error::pool_closed() { return Error(ErrorKind::PoolClosed); }
Error Error::worker_crashed() { return Error(ErrorKind::WorkerCrashed); }
Error Error::configuration(std::string message) { return Error(ErrorKind::Configuration, std::move(message)); }
Error Error::type_not_found(std::string type_name) { return Error(ErrorKind::TypeNotFound, std::move(type_name)); }
Error Error::cancelled(std::string reason) { return Error(ErrorKind::Cancelled, std::move(reason)); }

// What detail_ means depends on the kind: a message, a cause, or the missing column's or type's
// name. Kinds with a fixed sentence ignore it.
std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Database: return fmt::format("error returned from database: {}", detail_);
    case ErrorKind::Protocol: return fmt::format("encountered unexpected or invalid data: {}", detail_);
    case ErrorKind::RowNotFound:
      return "no rows returned by a query that expected to return at least one row";
    case ErrorKind::ColumnDecode:
      return fmt::format("error occurred while decoding column {}: {}", column_, detail_);
    case ErrorKind::Decode: return fmt::format("error occurred while decoding: {}", detail_);
    case ErrorKind::Encode: return fmt::format("error occurred while encoding a value: {}", detail_);
    case ErrorKind::ColumnNotFound: return fmt::format("no column found for name: {}", detail_);
    case ErrorKind::ColumnIndexOutOfBounds:
      return fmt::format("column index out of bounds: the len is {}, but the index is {}", len_, index_);
    case ErrorKind::Io: return fmt::format("error communicating with database: {}", detail_);
    case ErrorKind::PoolTimedOut: return "pool timed out while waiting for an open connection";
    case ErrorKind::PoolClosed: return "attempted to acquire a connection on a closed pool";
    case ErrorKind::WorkerCrashed: return "attempted to communicate with a crashed background worker";
    case ErrorKind::Configuration: return fmt::format("error with configuration: {}", detail_);
    case ErrorKind::TypeNotFound: return fmt::format("type named {} not found", detail_);
    case ErrorKind::Cancelled: return fmt::format("the operation was cancelled: {}", detail_);
  }
  return detail_;
}

namespace {

// Narrows the kinds to the few that the rest of the application tells apart. Bad values and
// arguments become InvalidData, while pool, I/O, worker and configuration failures join SQLite's
// own errors under Database.
pelko::ErrorKind general_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Protocol:
    case ErrorKind::ColumnDecode:
    case ErrorKind::Decode:
    case ErrorKind::Encode:
    case ErrorKind::ColumnNotFound:
    case ErrorKind::ColumnIndexOutOfBounds:
    case ErrorKind::TypeNotFound: return pelko::ErrorKind::InvalidData;
    case ErrorKind::RowNotFound: return pelko::ErrorKind::NotFound;
    case ErrorKind::Cancelled: return pelko::ErrorKind::Cancelled;
    case ErrorKind::Database:
    case ErrorKind::Io:
    case ErrorKind::PoolTimedOut:
    case ErrorKind::PoolClosed:
    case ErrorKind::WorkerCrashed:
    case ErrorKind::Configuration: break;
  }
  return pelko::ErrorKind::Database;
}

}  // namespace

pelko::Error Error::to_error() const {
  pelko::Error e(text(), general_kind(kind_));
  // Tested on this layer's kind and not the general one: a pool time-out also maps to Database but
  // has no SQLite codes to pass on.
  if (kind_ == ErrorKind::Database) e.with_sqlite_codes({code_, extended_code_});
  // Zero means that no errno is known, so none is attached.
  if (system_errno_ != 0) e.with_os_error(system_errno_);
  return e;
}

}  // namespace pelko::sql
