#pragma once
// The error of the repositories that decide on stored data (summary drafts,
// action items, correction events) and of the operations built on them. A
// database failure keeps the toolkit's error itself, with SQLite's result
// codes; the other variants carry what their text names. Commands reply with
// text() unchanged. A lost write gate is a refusal, never one of these.

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/base/result.hpp"
#include "platform/sql/error.hpp"

namespace pelko::records {

class RepositoryError {
 public:
  enum class Kind {
    Database,                // "database error: {toolkit error's text}"
    UnresolvedSources,       // "{n} source_chunk_id reference(s) do not resolve to ..."
    MeetingNotFound,         // "meeting not found in this workspace"
    Payload,                 // "summary sections payload failed to (de)serialize: {}"
    UnknownStatus,           // "unknown status token in database: {}"
    UnknownCorrectionToken,  // "unknown correction token in database: {}"
  };

  // Every toolkit error converts into the Database variant.
  RepositoryError(sql::Error error);  // NOLINT(google-explicit-constructor)

  static RepositoryError unresolved_sources(std::size_t count);
  static RepositoryError meeting_not_found();
  static RepositoryError payload(std::string message);
  static RepositoryError unknown_status(std::string token);
  static RepositoryError unknown_correction_token(std::string token);

  Kind kind() const { return kind_; }
  // The toolkit error of the Database variant; null for the others.
  const sql::Error* database_error() const { return std::get_if<sql::Error>(&value_); }
  // The number of unresolved references (UnresolvedSources), else 0.
  std::size_t unresolved_count() const;
  // The carried message or token (Payload, UnknownStatus, UnknownCorrectionToken), else empty.
  const std::string& detail() const;

  std::string text() const;

  // The application-wide error. Its long form is text(); a database failure
  // is kept as the cause, so SQLite's result codes still travel with it.
  Error to_error() const;

  bool operator==(const RepositoryError&) const = default;

 private:
  RepositoryError(Kind kind, std::variant<sql::Error, std::size_t, std::string> value)
      : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::variant<sql::Error, std::size_t, std::string> value_;
};

template <class T>
using RepositoryResult = std::expected<T, RepositoryError>;

}  // namespace pelko::records

template <>
struct fmt::formatter<pelko::records::RepositoryError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelko::records::RepositoryError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
