#pragma once
// The answer to "what is stored under this service and account": the secret,
// nothing at all, or a failure to find out. Callers must never treat a failure
// as "nothing stored": a locked or missing credential store says nothing about
// whether an entry exists.

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/result.hpp"
#include "platform/credentials/secret.hpp"

namespace pelko::credentials {

class Lookup {
 public:
  enum class Outcome { Present, Absent, Failed };

  static Lookup present(Secret secret) { return Lookup(std::move(secret)); }
  static Lookup absent() { return Lookup(std::monostate{}); }
  static Lookup failed(Error error) { return Lookup(std::move(error)); }

  Outcome outcome() const {
    switch (value_.index()) {
      case 0: return Outcome::Present;
      case 1: return Outcome::Absent;
      default: return Outcome::Failed;
    }
  }
  bool is_present() const { return outcome() == Outcome::Present; }
  bool is_absent() const { return outcome() == Outcome::Absent; }
  bool is_failed() const { return outcome() == Outcome::Failed; }

  // Only when present (throws std::bad_variant_access otherwise).
  const Secret& secret() const { return std::get<Secret>(value_); }
  Secret take_secret() { return std::move(std::get<Secret>(value_)); }
  // Only when failed (throws std::bad_variant_access otherwise).
  const Error& error() const { return std::get<Error>(value_); }

  // The same answer as a Result: absent becomes an empty optional.
  Result<std::optional<Secret>> into_result() && {
    switch (outcome()) {
      case Outcome::Present: return std::optional<Secret>(std::move(std::get<Secret>(value_)));
      case Outcome::Absent: return std::optional<Secret>();
      case Outcome::Failed: break;
    }
    return std::unexpected(std::move(std::get<Error>(value_)));
  }

 private:
  explicit Lookup(std::variant<Secret, std::monostate, Error> value) : value_(std::move(value)) {}
  std::variant<Secret, std::monostate, Error> value_;
};

inline std::string_view to_string(Lookup::Outcome outcome) {
  switch (outcome) {
    case Lookup::Outcome::Present: return "present";
    case Lookup::Outcome::Absent: return "absent";
    case Lookup::Outcome::Failed: return "failed";
  }
  return "unknown";
}

}  // namespace pelko::credentials
