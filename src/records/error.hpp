#pragma once
// The errors of the repositories that decide on stored data (summary drafts,
// action items, correction events) and of the operations built on them. Each
// is an Error whose message is the text commands reply with, unchanged; a
// database failure keeps its kind, SQLite's result codes and the errno behind
// them. A lost write gate is a refusal, never one of these.

#include <cstddef>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/sql/error.hpp"

namespace pelko::records {

// "database error: {the failure's text}", with the failure's kind, SQLite
// result codes and errno.
Error database_error(const Error& failure);
Error database_error(const sql::Error& failure);

// "{count} source_chunk_id reference(s) do not resolve to transcript segments
// of this meeting in this workspace" (InvalidData).
Error unresolved_sources(std::size_t count);

// "meeting not found in this workspace" (NotFound).
Error meeting_not_found();

// "summary sections payload failed to (de)serialize: {message}" (InvalidData).
Error payload_error(std::string_view message);

// "unknown status token in database: {token}" (InvalidData).
Error unknown_status(std::string_view token);

// "unknown correction token in database: {token}" (InvalidData).
Error unknown_correction_token(std::string_view token);

}  // namespace pelko::records
