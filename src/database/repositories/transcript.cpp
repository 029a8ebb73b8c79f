#include "database/repositories/transcript.hpp"

#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"

namespace pelko::database::repositories {

namespace {

const log::Logger& logger() {
  static const log::Logger instance = repository_logger("transcript");
  return instance;
}

// Rolls back and hands back the error that ends the save: the rollback's own
// when it fails too, else `cause`.
sql::Error abandon(sql::Transaction& tx, sql::Error cause) {
  if (auto rolled_back = tx.rollback(); !rolled_back) return std::move(rolled_back.error());
  return cause;
}

// Inserts the segments in list order and stops at the first failure. One
// prepared statement serves every segment: preparing it anew per row would
// cost more than the insert itself.
sql::Status insert_segments(sql::Connection& conn, const AuthContext& ctx, const std::string& meeting_id,
                            const std::vector<TranscriptSegment>& segments, const std::string& now) {
  auto insert = conn.prepare(
      "INSERT INTO transcripts (id, workspace_id, meeting_id, transcript, timestamp, audio_start_time, "
      "audio_end_time, duration, created_at, updated_at, updated_by, rev) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (const auto& segment : segments) {
    if (auto bound = insert->bind_all(new_transcript_id(), ctx.tenant_id, meeting_id, segment.text,
                                      segment.timestamp, segment.audio_start_time, segment.audio_end_time,
                                      segment.duration, now, now, ctx.user_id);
        !bound) {
      return bound;
    }
    if (auto done = insert->execute(); !done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

sql::Result<std::string> TranscriptsRepository::save_transcript(sql::Pool& pool, const AuthContext& ctx,
                                                                std::string_view title,
                                                                const std::vector<TranscriptSegment>& segments,
                                                                const std::optional<std::string>& folder_path) {
  const std::string meeting_id = new_meeting_id();
  const std::string now = format_datetime_utc(now_utc());

  auto tx = pool.begin();
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto created = (*tx)->execute(
      "INSERT INTO meetings (id, workspace_id, title, created_at, updated_at, updated_by, rev, folder_path) "
      "VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
      meeting_id, ctx.tenant_id, title, now, now, ctx.user_id, folder_path);
  if (!created) {
    logger().error("Failed to create meeting {}: {}", meeting_id, created.error().text());
    return std::unexpected(abandon(*tx, std::move(created.error())));
  }
  logger().info("Successfully created meeting with id: {}", meeting_id);

  if (auto saved = insert_segments(**tx, ctx, meeting_id, segments, now); !saved) {
    logger().error("Failed to save transcript segment for meeting {}: {}", meeting_id, saved.error().text());
    return std::unexpected(abandon(*tx, std::move(saved.error())));
  }
  logger().info("Successfully saved {} transcript segments for meeting {}", segments.size(), meeting_id);

  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return meeting_id;
}

}  // namespace pelko::database::repositories
