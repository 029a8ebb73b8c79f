/*
 * Reads and builds chains of errors in which each level owns the next through a shared, constant
 * cause. The lookups walk from the outermost level inwards and stop at the first level that
 * carries what they want, so wrapping never hides codes recorded deeper down.
 */
#include "platform/base/result.hpp"

#include <ostream>
#include <system_error>

namespace pelko {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Io: return "io";
    case ErrorKind::Database: return "database";
  }
  return "other";
}

std::string Error::long_form() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::optional<SqliteCodes> Error::sqlite_codes() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sqlite_) return e->sqlite_;
  }
  return std::nullopt;
}

int Error::os_error() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Zero stands for "none recorded", so a level holding 0 is passed over and the walk goes on to
    // its cause.
    if (e->os_error_ != 0) return e->os_error_;
  }
  return 0;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.long_form(); }

Error Error::from_errno(int errno_value, ErrorKind kind) {
  Error e(std::error_code(errno_value, std::generic_category()).message(), kind);
  e.os_error_ = errno_value;
  return e;
}

Error Error::wrap(Error cause, std::string message) {
  // Taken before the move: inside the call below, argument order is unspecified and `cause` could
  // already be emptied.
  ErrorKind k = cause.kind_;
  return wrap(std::move(cause), std::move(message), k);
}

Error Error::wrap(Error cause, std::string message, ErrorKind kind) {
  Error e(std::move(message), kind);
  // Copies of the new error share this one cause, which stays unchangeable.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace pelko
