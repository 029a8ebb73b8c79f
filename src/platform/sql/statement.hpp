#pragma once
// A prepared statement: typed binding by position (from 1, as SQLite counts
// parameters), stepping, and the read helpers the connection and the pool
// build on. A Statement must not outlive its connection.
//
// Bindable types: std::nullptr_t and std::nullopt (NULL), bool and integers
// (INTEGER; unsigned values above INT64_MAX are an Encode error), float and
// double (REAL), anything convertible to std::string_view (TEXT, copied; a
// null char pointer binds NULL),
// anything convertible to std::span<const std::uint8_t> such as
// std::vector<std::uint8_t> (BLOB, copied), and std::optional of these.
//
// Mappers given to all/one/optional take `const Row&` and return either a value
// or a sql::Result of it.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sql/error.hpp"
#include "platform/sql/row.hpp"

struct sqlite3_stmt;

namespace pelko::sql {

namespace detail {
template <class R>
struct unwrap_result {
  using type = R;
  static constexpr bool is_result = false;
};
template <class T>
struct unwrap_result<Result<T>> {
  using type = T;
  static constexpr bool is_result = true;
};

template <class F>
using mapper_output_t = std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>;

// The element type of a mapped read: T when given, else what the mapper yields.
template <class T, class F>
using row_type_t = std::conditional_t<std::is_void_v<T>, typename unwrap_result<mapper_output_t<F>>::type, T>;

template <class T, class F>
Result<T> map_row(F& mapper, const Row& row) {
  using Out = mapper_output_t<F>;
  if constexpr (unwrap_result<Out>::is_result) {
    auto r = std::invoke(mapper, row);
    if (!r) return std::unexpected(std::move(r.error()));
    return T(std::move(*r));
  } else {
    return T(std::invoke(mapper, row));
  }
}
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  template <class T>
  Status bind(int index, const T& value) {
    if constexpr (detail::is_optional<T>::value) {
      if (!value) return bind_null(index);
      return bind(index, *value);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
        if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(Error::encode(fmt::format("{} is out of range for a 64-bit signed integer", value)));
        }
      }
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      if (value == nullptr) return bind_null(index);
      return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
      return bind_blob(index, std::span<const std::uint8_t>(value));
    } else {
      static_assert(detail::always_false<T>, "this type cannot be bound to a statement parameter");
    }
  }

  // Binds parameters 1..N in order; N must be the statement's parameter count.
  template <class... P>
  Status bind_all(const P&... params) {
    if (static_cast<int>(sizeof...(P)) != parameter_count()) return count_mismatch(sizeof...(P));
    Status status;
    if constexpr (sizeof...(P) > 0) {
      int index = 0;
      (void)((status = bind(++index, params), status.has_value()) && ...);
    }
    return status;
  }

  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  void clear_bindings();

  // True when a row is ready (see row()), false when the statement is done.
  Result<bool> step();
  // The current row; valid until the next step() or reset().
  Row row() const { return Row(stmt_); }
  // Back to the start, keeping the bindings; releases the read the statement holds.
  void reset();

  // Runs to completion; the number of rows changed (0 for a read-only statement).
  Result<std::uint64_t> execute();

  template <class T = void, class F>
  Result<std::vector<detail::row_type_t<T, F>>> all(F&& mapper) {
    using Out = detail::row_type_t<T, F>;
    reset();
    ResetOnExit guard{*this};
    std::vector<Out> out;
    for (;;) {
      auto has_row = step();
      if (!has_row) return std::unexpected(std::move(has_row.error()));
      if (!*has_row) return out;
      auto v = detail::map_row<Out>(mapper, row());
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
  }

  // The first row mapped, or nullopt when there is none.
  template <class T = void, class F>
  Result<std::optional<detail::row_type_t<T, F>>> optional(F&& mapper) {
    using Out = detail::row_type_t<T, F>;
    reset();
    ResetOnExit guard{*this};
    auto has_row = step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return std::optional<Out>();
    auto v = detail::map_row<Out>(mapper, row());
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<Out>(std::move(*v));
  }

  // The first row mapped; RowNotFound when there is none.
  template <class T = void, class F>
  Result<detail::row_type_t<T, F>> one(F&& mapper) {
    auto v = optional<T>(std::forward<F>(mapper));
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(Error::row_not_found());
    return std::move(**v);
  }

  // The first column of the first row; RowNotFound when there is no row.
  template <class T>
  Result<T> scalar() {
    return one<T>([](const Row& r) { return r.get<T>(0); });
  }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  struct ResetOnExit {
    Statement& statement;
    ~ResetOnExit() { statement.reset(); }
  };

  Status check_bind(int rc);
  Status count_mismatch(std::size_t given) const;

  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace pelko::sql
