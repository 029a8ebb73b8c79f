#include "platform/base/result.hpp"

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

Error Error::wrap(Error cause, std::string message) {
  ErrorKind k = cause.kind_;
  return wrap(std::move(cause), std::move(message), k);
}

Error Error::wrap(Error cause, std::string message, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace pelko
