#pragma once
// One result row of a stepping statement, with typed reads by column index
// (from 0) or by column name. A Row is a view: it is valid until its statement
// steps again, is reset or is destroyed.
//
// Readable types and the storage classes they accept:
//   integers (any width, range checked)  INTEGER
//   bool                                 INTEGER (0 is false)
//   float, double                        REAL, INTEGER
//   std::string                          TEXT
//   std::vector<std::uint8_t>            BLOB, TEXT
//   std::optional<any of these>          NULL as std::nullopt, else as above
// NULL read into a type that is not optional is a ColumnDecode error.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/error.hpp"

struct sqlite3_stmt;

namespace pelko::sql {

enum class ColumnType { Integer, Real, Text, Blob, Null };

std::string_view to_string(ColumnType type);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool always_false = false;

template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>)
    return fmt::format("{}int{}_t", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == sizeof(float) ? "float" : "double";
  else if constexpr (std::is_same_v<T, std::string>) return "std::string";
  else return "std::vector<std::uint8_t>";
}
}  // namespace detail

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int size() const;
  std::string_view name(int index) const;
  // The index of the first column named exactly `name`; ColumnNotFound otherwise.
  Result<int> index_of(std::string_view name) const;

  template <class T>
  Result<T> get(int index) const {
    if (index < 0 || index >= size()) {
      return std::unexpected(Error::column_index_out_of_bounds(static_cast<std::size_t>(size()), index));
    }
    auto value = decode<T>(index);
    if (!value) return std::unexpected(Error::column_decode(index, std::move(value.error())));
    return std::move(*value);
  }

  template <class T>
  Result<T> get(std::string_view name) const {
    auto index = index_of(name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto value = decode<T>(*index);
    if (!value) return std::unexpected(Error::column_decode(name, std::move(value.error())));
    return std::move(*value);
  }

  // Untyped access; the index must be in range.
  ColumnType type(int index) const;
  std::int64_t integer(int index) const;
  double real(int index) const;
  std::string_view text(int index) const;
  std::span<const std::uint8_t> blob(int index) const;

 private:
  // The value or the cause of the failure.
  template <class T>
  std::expected<T, std::string> decode(int index) const {
    const ColumnType t = type(index);
    if constexpr (detail::is_optional<T>::value) {
      if (t == ColumnType::Null) return T{};
      auto inner = decode<typename T::value_type>(index);
      if (!inner) return std::unexpected(std::move(inner.error()));
      return T{std::move(*inner)};
    } else {
      static_assert(std::is_integral_v<T> || std::is_floating_point_v<T> || std::is_same_v<T, std::string> ||
                        std::is_same_v<T, std::vector<std::uint8_t>>,
                    "Row::get supports integers, bool, floating point, std::string, "
                    "std::vector<std::uint8_t> and std::optional of these");
      if (t == ColumnType::Null) {
        return std::unexpected(
            fmt::format("unexpected NULL for {}; read it as a std::optional", detail::type_name<T>()));
      }
      if constexpr (std::is_same_v<T, bool>) {
        if (t != ColumnType::Integer) return mismatch<T>(t);
        return integer(index) != 0;
      } else if constexpr (std::is_integral_v<T>) {
        if (t != ColumnType::Integer) return mismatch<T>(t);
        const std::int64_t v = integer(index);
        if (!in_range<T>(v)) {
          return std::unexpected(fmt::format("value {} does not fit in {}", v, detail::type_name<T>()));
        }
        return static_cast<T>(v);
      } else if constexpr (std::is_floating_point_v<T>) {
        if (t == ColumnType::Real) return static_cast<T>(real(index));
        if (t == ColumnType::Integer) return static_cast<T>(integer(index));
        return mismatch<T>(t);
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (t != ColumnType::Text) return mismatch<T>(t);
        return std::string(text(index));
      } else {
        if (t != ColumnType::Blob && t != ColumnType::Text) return mismatch<T>(t);
        auto bytes = blob(index);
        return T(bytes.begin(), bytes.end());
      }
    }
  }

  template <class T>
  static std::expected<T, std::string> mismatch(ColumnType found) {
    return std::unexpected(fmt::format("mismatched types; {} cannot be read from SQL type {}", detail::type_name<T>(),
                                       to_string(found)));
  }

  template <class T>
  static bool in_range(std::int64_t v) {
    if constexpr (std::is_signed_v<T>) {
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    } else {
      return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
    }
  }

  sqlite3_stmt* stmt_;
};

}  // namespace pelko::sql
