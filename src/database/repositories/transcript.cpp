#include "database/repositories/transcript.hpp"

#include <algorithm>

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

constexpr std::string_view kInsertHead =
    "INSERT INTO transcripts (id, workspace_id, meeting_id, transcript, timestamp, audio_start_time, "
    "audio_end_time, duration, created_at, updated_at, updated_by, rev) VALUES ";
constexpr std::string_view kInsertRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";
constexpr int kParamsPerRow = 11;
// Rows per INSERT statement (11 parameters each, well below SQLite's limit
// of 32,766). The search-index triggers write to an FTS5 table, and FTS5
// flushes its pending terms to disk at the start of every statement that
// fires them: one statement per segment wrote a tiny index segment per row
// and saved about 16,000 segments/s; batches of 1,000 save more than twice as
// many. A failure still ends the save at the first bad row (SQLite stops the
// statement there) and rolls the whole save back.
constexpr std::size_t kRowsPerStatement = 1000;

std::string insert_statement(std::size_t rows) {
  std::string sql(kInsertHead);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += kInsertRow;
  }
  return sql;
}

// Binds one segment's row at parameters `first` .. `first + 10`.
sql::Status bind_row(sql::Statement& stmt, int first, const AuthContext& ctx, const std::string& meeting_id,
                     const TranscriptSegment& segment, const std::string& now) {
  int i = first;
  sql::Status ok;
  auto bind = [&](const auto& value) {
    if (ok) ok = stmt.bind(i, value);
    ++i;
  };
  bind(new_transcript_id());
  bind(ctx.tenant_id);
  bind(meeting_id);
  bind(segment.text);
  bind(segment.timestamp);
  bind(segment.audio_start_time);
  bind(segment.audio_end_time);
  bind(segment.duration);
  bind(now);
  bind(now);
  bind(ctx.user_id);
  return ok;
}

// Inserts the segments in list order, in statements of up to
// kRowsPerStatement rows, and stops at the first failure.
sql::Status insert_segments(sql::Connection& conn, const AuthContext& ctx, const std::string& meeting_id,
                            const std::vector<TranscriptSegment>& segments, const std::string& now) {
  std::optional<sql::Statement> full;  // prepared once, reused for every full batch
  for (std::size_t begin = 0; begin < segments.size(); begin += kRowsPerStatement) {
    const std::size_t rows = std::min(kRowsPerStatement, segments.size() - begin);
    std::optional<sql::Statement> last;
    if (rows == kRowsPerStatement && !full) {
      auto prepared = conn.prepare(insert_statement(rows));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      full.emplace(std::move(*prepared));
    } else if (rows != kRowsPerStatement) {
      auto prepared = conn.prepare(insert_statement(rows));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      last.emplace(std::move(*prepared));
    }
    sql::Statement& stmt = last ? *last : *full;
    for (std::size_t r = 0; r < rows; ++r) {
      auto bound = bind_row(stmt, static_cast<int>(r) * kParamsPerRow + 1, ctx, meeting_id, segments[begin + r], now);
      if (!bound) return bound;
    }
    if (auto done = stmt.execute(); !done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

Result<std::string> TranscriptsRepository::save_transcript(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view title,
                                                           const std::vector<TranscriptSegment>& segments,
                                                           const std::optional<std::string>& folder_path) {
  const std::string meeting_id = new_meeting_id();
  const std::string now = format_datetime_utc(now_utc());

  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error().to_error());

  auto created = (*tx)->execute(
      "INSERT INTO meetings (id, workspace_id, title, created_at, updated_at, updated_by, rev, folder_path) "
      "VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
      meeting_id, ctx.tenant_id, title, now, now, ctx.user_id, folder_path);
  if (!created) {
    logger().error("Failed to create meeting {}: {}", meeting_id, created.error().text());
    return std::unexpected(abandon(*tx, std::move(created.error())).to_error());
  }
  logger().info("Successfully created meeting with id: {}", meeting_id);

  if (auto saved = insert_segments(**tx, ctx, meeting_id, segments, now); !saved) {
    logger().error("Failed to save transcript segment for meeting {}: {}", meeting_id, saved.error().text());
    return std::unexpected(abandon(*tx, std::move(saved.error())).to_error());
  }
  logger().info("Successfully saved {} transcript segments for meeting {}", segments.size(), meeting_id);

  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().to_error());
  return meeting_id;
}

}  // namespace pelko::database::repositories
