#include "records/error.hpp"

namespace pelko::records {

RepositoryError::RepositoryError(sql::Error error) : kind_(Kind::Database), value_(std::move(error)) {}

RepositoryError RepositoryError::unresolved_sources(std::size_t count) {
  return RepositoryError(Kind::UnresolvedSources, count);
}
RepositoryError RepositoryError::meeting_not_found() { return RepositoryError(Kind::MeetingNotFound, std::string()); }
RepositoryError RepositoryError::payload(std::string message) {
  return RepositoryError(Kind::Payload, std::move(message));
}
RepositoryError RepositoryError::unknown_status(std::string token) {
  return RepositoryError(Kind::UnknownStatus, std::move(token));
}
RepositoryError RepositoryError::unknown_correction_token(std::string token) {
  return RepositoryError(Kind::UnknownCorrectionToken, std::move(token));
}

std::size_t RepositoryError::unresolved_count() const {
  const auto* n = std::get_if<std::size_t>(&value_);
  return n ? *n : 0;
}

const std::string& RepositoryError::detail() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&value_);
  return s ? *s : empty;
}

std::string RepositoryError::text() const {
  switch (kind_) {
    case Kind::Database: return fmt::format("database error: {}", database_error()->text());
    case Kind::UnresolvedSources:
      return fmt::format(
          "{} source_chunk_id reference(s) do not resolve to transcript segments of this meeting in this workspace",
          unresolved_count());
    case Kind::MeetingNotFound: return "meeting not found in this workspace";
    case Kind::Payload: return fmt::format("summary sections payload failed to (de)serialize: {}", detail());
    case Kind::UnknownStatus: return fmt::format("unknown status token in database: {}", detail());
    case Kind::UnknownCorrectionToken: return fmt::format("unknown correction token in database: {}", detail());
  }
  return {};
}

Error RepositoryError::to_error() const {
  switch (kind_) {
    case Kind::Database: return Error::wrap(database_error()->to_error(), "database error", ErrorKind::Database);
    case Kind::MeetingNotFound: return Error(text(), ErrorKind::NotFound);
    case Kind::UnresolvedSources:
    case Kind::Payload:
    case Kind::UnknownStatus:
    case Kind::UnknownCorrectionToken: return Error(text(), ErrorKind::InvalidData);
  }
  return Error(text());
}

}  // namespace pelko::records
