/*
 * Stores a meeting's transcript row through one SQL upsert. The pool overload borrows a connection
 * and forwards to the connection overload, which runs the statement and turns its changed-row
 * count into the returned status. The tenant id from the context is bound both as the row's
 * workspace and in the meeting check, so the caller's workspace governs insert and update alike.
 */
#include "database/repositories/transcript_chunk.hpp"

#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"

namespace pelko::database::repositories {

Status TranscriptChunksRepository::save_transcript_data(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id,
                                                        std::string_view transcript_text,
                                                        std::string_view model, std::string_view model_name,
                                                        std::int32_t chunk_size, std::int32_t overlap) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().to_error());
  // `conn` stays in scope until the call returns, so the connection is held for the whole write.
  return save_transcript_data(conn->get(), ctx, meeting_id, transcript_text, model, model_name, chunk_size, overlap);
}

// Placeholders are bound by position: ten column values first, then the meeting id and tenant id
// again for the EXISTS check. A new column must keep that order. The first save stores rev 1, a
// second save of the same meeting makes it 2.
Status TranscriptChunksRepository::save_transcript_data(sql::Connection& conn, const AuthContext& ctx,
                                                        std::string_view meeting_id,
                                                        std::string_view transcript_text,
                                                        std::string_view model, std::string_view model_name,
                                                        std::int32_t chunk_size, std::int32_t overlap) {
  static const log::Logger log = repository_logger("transcript_chunk");
  log.info("Saving transcript data to transcript_chunks for meeting_id: {}", meeting_id);
  // Taken once and bound twice, so created_at and updated_at are equal after each save,
  // replacements included.
  const std::string now = format_datetime_utc(now_utc());
  // The insert's values come from a SELECT guarded by the active-meeting
  // check, and the update branch only touches a row of the caller's
  // workspace; either way a refused write changes no row.
  auto changed = conn.execute(
      "INSERT INTO transcript_chunks (meeting_id, workspace_id, transcript_text, model, model_name, chunk_size, "
      "overlap, created_at, updated_at, updated_by, rev)\n"
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1\n"
      "WHERE EXISTS (\n"
      "SELECT 1\n"
      "FROM meetings\n"
      "WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL\n"
      ")\n"
      "ON CONFLICT(meeting_id) DO UPDATE SET\n"
      "transcript_text = excluded.transcript_text,\n"
      "model = excluded.model,\n"
      "model_name = excluded.model_name,\n"
      "chunk_size = excluded.chunk_size,\n"
      "overlap = excluded.overlap,\n"
      "created_at = excluded.created_at,\n"
      "updated_at = excluded.updated_at,\n"
      "updated_by = excluded.updated_by,\n"
      "rev = rev + 1\n"
      "WHERE workspace_id = excluded.workspace_id",
      meeting_id, ctx.tenant_id, transcript_text, model, model_name, chunk_size, overlap, now, now, ctx.user_id,
      meeting_id, ctx.tenant_id);
  if (!changed) return std::unexpected(changed.error().to_error());
  // A refused write is no SQL failure: the statement succeeds with a count of 0, so it becomes an
  // error only here.
  if (*changed == 0) return std::unexpected(sql::Error::protocol("Parent meeting is unavailable in this workspace").to_error());
  return {};
}

}  // namespace pelko::database::repositories
