/*
 * Builds the errors the repositories reply with, pairing a fixed wording with an error kind.
 * Database failures come in as an Error or as a sql::Error; the second form is converted and
 * passed to the first, so both give the same text and codes. The other functions choose the kind
 * themselves.
 */
#include "records/error.hpp"

#include <fmt/format.h>

namespace pelko::records {

Error database_error(const Error& failure) {
  Error error(fmt::format("database error: {}", failure.long_form()), failure.kind());
  // The new Error starts with text and kind alone, so the codes are copied across here. Without
  // them room_refusal in save_refusal.cpp would find nothing to classify.
  if (const auto codes = failure.sqlite_codes()) error.with_sqlite_codes(*codes);
  if (const int errno_value = failure.os_error(); errno_value != 0) error.with_os_error(errno_value);
  return error;
}

Error database_error(const sql::Error& failure) { return database_error(failure.to_error()); }

Error unresolved_sources(std::size_t count) {
  return Error(
      fmt::format(
          "{} source_chunk_id reference(s) do not resolve to transcript segments of this meeting in this workspace",
          count),
      ErrorKind::InvalidData);
}

Error meeting_not_found() { return Error("meeting not found in this workspace", ErrorKind::NotFound); }

Error payload_error(std::string_view message) {
  return Error(fmt::format("summary sections payload failed to (de)serialize: {}", message), ErrorKind::InvalidData);
}

Error unknown_status(std::string_view token) {
  return Error(fmt::format("unknown status token in database: {}", token), ErrorKind::InvalidData);
}

Error unknown_correction_token(std::string_view token) {
  return Error(fmt::format("unknown correction token in database: {}", token), ErrorKind::InvalidData);
}

}  // namespace pelko::records
