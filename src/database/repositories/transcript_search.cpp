#include <algorithm>
#include <set>

#include "database/repositories/search_text.hpp"
#include "database/repositories/transcript.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pelko::database::repositories {

namespace {

bool is_white_space_only(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

std::string full_lower(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            err);
  return U_FAILURE(err) ? std::string(text) : out;
}

struct SubstringRow {
  std::string id;
  std::string title;
  std::optional<std::string> transcript;
  std::optional<std::string> timestamp;
  std::optional<std::string> result;
};

}  // namespace

std::string_view to_token(MatchedIn where) { return where == MatchedIn::Transcript ? "transcript" : "summary"; }

sql::Result<std::vector<TranscriptSearchHit>> TranscriptsRepository::search_transcripts(sql::Pool& pool,
                                                                                        const AuthContext& ctx,
                                                                                        std::string_view query) {
  if (is_white_space_only(query)) return std::vector<TranscriptSearchHit>();
  // The query is text to find, not a pattern: "%" and "_" in it match only
  // themselves.
  std::string pattern = "%";
  for (char c : full_lower(query)) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  auto rows = pool.query_all(
      "SELECT m.id, m.title, t.transcript, t.timestamp, s.result FROM meetings m "
      "LEFT JOIN transcripts t ON m.id = t.meeting_id AND t.workspace_id = ? AND LOWER(t.transcript) LIKE ? ESCAPE '\\' "
      "LEFT JOIN summary_processes s ON m.id = s.meeting_id AND s.workspace_id = ? AND s.result IS NOT NULL "
      "AND LOWER(s.result) LIKE ? ESCAPE '\\' "
      "WHERE m.workspace_id = ? AND (t.transcript IS NOT NULL OR s.result IS NOT NULL)",
      [](const sql::Row& r) -> sql::Result<SubstringRow> {
        SubstringRow row;
        auto id = r.get<std::string>(0);
        auto title = r.get<std::string>(1);
        auto transcript = r.get<std::optional<std::string>>(2);
        auto timestamp = r.get<std::optional<std::string>>(3);
        auto result = r.get<std::optional<std::string>>(4);
        if (!id) return std::unexpected(id.error());
        if (!title) return std::unexpected(title.error());
        if (!transcript) return std::unexpected(transcript.error());
        if (!timestamp) return std::unexpected(timestamp.error());
        if (!result) return std::unexpected(result.error());
        return SubstringRow{std::move(*id), std::move(*title), std::move(*transcript), std::move(*timestamp),
                            std::move(*result)};
      },
      ctx.tenant_id, pattern, ctx.tenant_id, pattern, ctx.tenant_id);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<TranscriptSearchHit> hits;
  std::set<std::string> listed;
  for (const auto& row : *rows) {
    if (row.transcript && listed.insert(row.id).second) {
      hits.push_back({row.id, row.title, find_match_context(*row.transcript, query), row.timestamp.value_or(""),
                      MatchedIn::Transcript});
    }
  }
  for (const auto& row : *rows) {
    if (row.result && listed.insert(row.id).second) {
      hits.push_back({row.id, row.title, find_match_context(*row.result, query), "", MatchedIn::Summary});
    }
  }
  return hits;
}

sql::Result<std::vector<EvidenceSearchHit>> TranscriptsRepository::search_evidence(sql::Pool& pool,
                                                                                   const AuthContext& ctx,
                                                                                   std::string_view query,
                                                                                   std::int64_t limit) {
  const auto expression = build_fts_and_query(query);
  if (!expression) return std::vector<EvidenceSearchHit>();
  // The matching segments are materialised once, ranked within each meeting
  // by a window function, and only each meeting's best one is returned.
  // CROSS JOIN keeps the full-text match as the outer loop: with plain joins
  // the planner may start from the documents and run the MATCH once per
  // document, which took minutes on a hundred thousand segments.
  return pool.query_all(
      "WITH matching_segments AS MATERIALIZED ("
      "SELECT m.id AS result_id, m.title, t.id AS source_chunk_id, t.timestamp, t.audio_start_time, t.transcript, "
      "bm25(transcript_search_fts) AS rank "
      "FROM transcript_search_fts "
      "CROSS JOIN transcript_search_documents AS d ON d.id = transcript_search_fts.rowid "
      "JOIN transcripts AS t ON t.id = d.source_chunk_id AND t.meeting_id = d.meeting_id "
      "AND t.workspace_id = d.workspace_id "
      "JOIN meetings AS m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id "
      "WHERE transcript_search_fts MATCH ? AND d.workspace_id = ? AND t.workspace_id = ? AND m.workspace_id = ? "
      "AND t.deleted_at IS NULL AND m.deleted_at IS NULL), "
      "ranked_meetings AS ("
      "SELECT result_id, title, source_chunk_id, timestamp, audio_start_time, transcript, rank, "
      "ROW_NUMBER() OVER (PARTITION BY result_id ORDER BY rank ASC, COALESCE(audio_start_time, 1.0e30) ASC, "
      "source_chunk_id ASC) AS meeting_row FROM matching_segments) "
      "SELECT result_id, title, source_chunk_id, timestamp, audio_start_time, transcript, rank "
      "FROM ranked_meetings WHERE meeting_row = 1 "
      "ORDER BY rank ASC, COALESCE(audio_start_time, 1.0e30) ASC, source_chunk_id ASC LIMIT ?",
      [&](const sql::Row& r) -> sql::Result<EvidenceSearchHit> {
        auto id = r.get<std::string>(0);
        auto title = r.get<std::string>(1);
        auto chunk = r.get<std::string>(2);
        auto timestamp = r.get<std::string>(3);
        auto start = r.get<std::optional<double>>(4);
        auto text = r.get<std::string>(5);
        if (!id) return std::unexpected(id.error());
        if (!title) return std::unexpected(title.error());
        if (!chunk) return std::unexpected(chunk.error());
        if (!timestamp) return std::unexpected(timestamp.error());
        if (!start) return std::unexpected(start.error());
        if (!text) return std::unexpected(text.error());
        return EvidenceSearchHit{std::move(*id),        std::move(*title), find_term_match_context(*text, query),
                                 std::move(*timestamp), MatchedIn::Transcript, std::move(*chunk), *start};
      },
      *expression, ctx.tenant_id, ctx.tenant_id, ctx.tenant_id, limit);
}

sql::Result<std::vector<TranscriptSegment>> TranscriptsRepository::search_meeting_passages(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id, std::string_view fts_expression,
    std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 25);
  return pool.query_all(
      "SELECT t.id AS source_chunk_id, t.timestamp, t.audio_start_time, t.transcript "
      "FROM transcript_search_fts "
      "JOIN transcript_search_documents AS d ON d.id = transcript_search_fts.rowid "
      "JOIN transcripts AS t ON t.id = d.source_chunk_id AND t.meeting_id = d.meeting_id "
      "AND t.workspace_id = d.workspace_id "
      "JOIN meetings AS m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id "
      "WHERE transcript_search_fts MATCH ? AND d.workspace_id = ? AND t.workspace_id = ? AND m.workspace_id = ? "
      "AND d.meeting_id = ? AND t.meeting_id = ? AND t.deleted_at IS NULL AND m.deleted_at IS NULL "
      "ORDER BY bm25(transcript_search_fts) ASC, COALESCE(t.audio_start_time, 1.0e30) ASC, t.id ASC LIMIT ?",
      [](const sql::Row& r) -> sql::Result<TranscriptSegment> {
        auto id = r.get<std::string>(0);
        auto timestamp = r.get<std::string>(1);
        auto start = r.get<std::optional<double>>(2);
        auto text = r.get<std::string>(3);
        if (!id) return std::unexpected(id.error());
        if (!timestamp) return std::unexpected(timestamp.error());
        if (!start) return std::unexpected(start.error());
        if (!text) return std::unexpected(text.error());
        return TranscriptSegment{std::move(*id), std::move(*text), std::move(*timestamp), *start, std::nullopt,
                                 std::nullopt};
      },
      std::string(fts_expression), ctx.tenant_id, ctx.tenant_id, ctx.tenant_id, std::string(meeting_id),
      std::string(meeting_id), limit);
}

}  // namespace pelko::database::repositories
