/*
 * Reads the columns of a statement's current row straight from SQLite. The typed reads in the
 * header check the index and storage class first, then call these accessors, which do no checking
 * themselves. Text and blob views point into memory owned by SQLite, so they must be copied before
 * the statement moves on.
 */
#include "platform/sql/row.hpp"

#include <sqlcipher/sqlite3.h>

namespace pelko::sql {

std::string_view to_string(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}

// Counts 0 when no row is current, so get() by index then fails its bounds check.
int Row::size() const { return sqlite3_data_count(stmt_); }

std::string_view Row::name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

Result<int> Row::index_of(std::string_view name) const {
  const int n = size();
  for (int i = 0; i < n; ++i) {
    // With two columns named "id" at 0 and 3 this gives 0; the other is reachable only by index.
    if (this->name(i) == name) return i;
  }
  return std::unexpected(Error::column_not_found(std::string(name)));
}

ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Row::integer(int index) const { return sqlite3_column_int64(stmt_, index); }

double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Row::text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked after the text call, which may convert the value and change its byte length.
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::span<const std::uint8_t> Row::blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; type() tells them
  // apart.
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(n)};
}

}  // namespace pelko::sql
