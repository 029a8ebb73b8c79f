#pragma once
// Reading the columns of one row into a record field by field, keeping the
// first failure: after it the remaining reads do nothing, and the caller
// returns the one error (`if (!ok) return std::unexpected(...)`).

#include <optional>
#include <string_view>
#include <utility>

#include "database/repositories/datetime.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/row.hpp"

namespace pelko::database::repositories {

// Reads column `name` into `out`; the first failure is kept in `status`.
template <class T>
void read_column(const sql::Row& row, std::string_view name, T& out, sql::Status& status) {
  if (!status) return;
  auto v = row.get<T>(name);
  if (!v) {
    status = std::unexpected(std::move(v.error()));
    return;
  }
  out = std::move(*v);
}

// The same for a `DateTimeUtc` column (NULL is a decode error) and for an
// optional one (NULL reads as none).
inline void read_column(const sql::Row& row, std::string_view name, DateTimeUtc& out, sql::Status& status) {
  if (!status) return;
  auto v = read_datetime(row, name);
  if (!v) {
    status = std::unexpected(std::move(v.error()));
    return;
  }
  out = *v;
}

inline void read_column(const sql::Row& row, std::string_view name, std::optional<DateTimeUtc>& out,
                        sql::Status& status) {
  if (!status) return;
  auto v = read_optional_datetime(row, name);
  if (!v) {
    status = std::unexpected(std::move(v.error()));
    return;
  }
  out = *v;
}

}  // namespace pelko::database::repositories
