#pragma once
// Errors travel as values: a fallible function returns Result<T>, whose error
// carries a message, a kind for callers that must tell failures apart, and the
// cause it wraps.

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pelko {

enum class ErrorKind {
  Other,
  NotFound,      // the thing asked for does not exist
  InvalidData,   // an argument or a stored value is not acceptable
  Unavailable,   // a service (credential store, device, server) cannot be reached
  Timeout,
  Cancelled,
  Io,
  Database,
};

std::string_view to_string(ErrorKind kind);

// The result codes SQLite gave for a failure: the primary code and the
// extended one (SQLITE_IOERR_WRITE, SQLITE_CORRUPT_VTAB, ...).
struct SqliteCodes {
  int primary = 0;
  int extended = 0;
  bool operator==(const SqliteCodes&) const = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // This level's own message, without its causes.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The message followed by each cause, outermost first: "outer: inner: root".
  std::string long_form() const;
  // The innermost error of the chain.
  const Error& root() const;

  // The codes of the failure SQLite reported, wherever it sits in the chain
  // (the outermost level that carries them); none when SQLite reported none.
  std::optional<SqliteCodes> sqlite_codes() const;
  // The errno of the system call that failed, found the same way; 0 when none.
  int os_error() const;

  // Records the codes of the failure this level stands for.
  Error& with_sqlite_codes(SqliteCodes codes) {
    sqlite_ = codes;
    return *this;
  }
  Error& with_os_error(int errno_value) {
    os_error_ = errno_value;
    return *this;
  }
  // An error of a failed system call: the message is strerror's text.
  static Error from_errno(int errno_value, ErrorKind kind = ErrorKind::Io);

  // Wraps `cause` in a context message; the kind is the cause's unless given.
  static Error wrap(Error cause, std::string message);
  static Error wrap(Error cause, std::string message, ErrorKind kind);

  bool operator==(const Error& other) const {
    return kind_ == other.kind_ && long_form() == other.long_form();
  }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<SqliteCodes> sqlite_;
  int os_error_ = 0;
};

// Writes the long form, for test messages and streams.
std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <class... A>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...), kind));
}

// Adds a context message to a failed result ("Failed to open model file" +
// cause reads "Failed to open model file: cause" in long form).
template <class T>
Result<T> context(Result<T> r, std::string_view message) {
  if (r) return r;
  return std::unexpected(Error::wrap(std::move(r.error()), std::string(message)));
}

}  // namespace pelko

template <>
struct fmt::formatter<pelko::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelko::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.long_form(), ctx);
  }
};
