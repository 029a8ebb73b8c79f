#pragma once
// The transcript chunks repository: one row per meeting holding the whole
// transcript text handed to summary generation (already redacted when
// redaction is on) with the model and chunking parameters of that request.

#include <cstdint>
#include <string_view>

#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

class TranscriptChunksRepository {
 public:
  // Inserts the meeting's row or replaces its text, model, model name, chunk
  // size, overlap and both times, raising `rev` and keeping `meeting_name`,
  // in one statement. Nothing is written, and the invalid-data error "Parent
  // meeting is unavailable in this workspace" is returned, when the meeting
  // is missing from the caller's workspace or soft-deleted, or when a row for
  // that meeting id belongs to another workspace.
  static Status save_transcript_data(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                     std::string_view transcript_text, std::string_view model,
                                     std::string_view model_name, std::int32_t chunk_size,
                                     std::int32_t overlap);
  // The same on a connection, for a caller that writes more in one transaction.
  static Status save_transcript_data(sql::Connection& conn, const AuthContext& ctx, std::string_view meeting_id,
                                     std::string_view transcript_text, std::string_view model,
                                     std::string_view model_name, std::int32_t chunk_size,
                                     std::int32_t overlap);
};

}  // namespace pelko::database::repositories
