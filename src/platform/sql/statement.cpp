/*
 * Owns one prepared SQLite statement and turns its result codes into Status and Result values.
 * Parameters are bound first, then step() is called until it reports no more rows; a reset rewinds
 * the statement for another run with the same bindings. Moving leaves a null handle behind, which
 * finalize accepts as a no-op.
 */
#include "platform/sql/statement.hpp"

#include <sqlcipher/sqlite3.h>

namespace pelko::sql {

namespace {

Error error_from(sqlite3_stmt* stmt, int rc) {
  return sql::error_from(sqlite3_db_handle(stmt), rc);
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// This is the largest parameter index, not the number of markers: a statement using ?1 twice takes
// one value.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(error_from(stmt_, rc));
  return {};
}

Status Statement::count_mismatch(std::size_t given) const {
  return protocol(fmt::format("the statement takes {} parameters but {} were given", parameter_count(), given));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty view must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty span may carry a null pointer, which would bind NULL; a zero-length zeroblob keeps
  // the value an empty blob.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset, because later calls on the connection can replace its stored error
  // message.
  Error e = error_from(stmt_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

void Statement::reset() { sqlite3_reset(stmt_); }

Result<std::uint64_t> Statement::execute() {
  // A statement left part-way through its rows starts over; the guard then resets it on every way
  // out.
  reset();
  ResetOnExit guard{*this};
  for (;;) {
    auto has_row = step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) break;
  }
  // SQLite keeps the change count of the last write, so a SELECT after an UPDATE of 5 rows would
  // otherwise report 5.
  if (sqlite3_stmt_readonly(stmt_) != 0) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

}  // namespace pelko::sql
