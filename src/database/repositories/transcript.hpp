#pragma once
// The transcripts repository: saving a finished recording as a meeting with
// its segments, and the two searches over the workspace's meetings.
//
// The schema's triggers index each inserted segment for full-text search in
// the same transaction, so a saved meeting, its segments and their search
// documents become visible together or not at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/transcript_segment.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

// Where a substring search found the query.
enum class MatchedIn { Transcript, Summary };
std::string_view to_token(MatchedIn where);  // "transcript", "summary"

// One meeting found by the substring search.
struct TranscriptSearchHit {
  std::string id;  // meeting id
  std::string title;
  std::string match_context;
  std::string timestamp;  // the segment's display time; empty for a summary hit
  MatchedIn matched_in = MatchedIn::Transcript;
};

// One meeting found by the evidence search, with its best segment.
struct EvidenceSearchHit {
  std::string id;  // meeting id
  std::string title;
  std::string match_context;
  std::string timestamp;
  MatchedIn matched_in = MatchedIn::Transcript;
  std::string source_chunk_id;  // the segment's transcripts.id
  std::optional<double> audio_start_time;
};

class TranscriptsRepository {
 public:
  // Creates the meeting (title exactly as given, possibly empty; the folder
  // or NULL) and one transcripts row per segment in list order, in one
  // transaction, and returns the new meeting id. Ids are generated here: the
  // segments' own ids are not stored, so two segments with the same id are
  // both kept. Every row carries one instant for created_at and updated_at.
  // The first failing insert is logged with the meeting id, rolls everything
  // back and is returned (a failing rollback's error in its place); later
  // segments are not attempted. Errors carry the toolkit's texts.
  static Result<std::string> save_transcript(sql::Pool& pool, const AuthContext& ctx, std::string_view title,
                                             const std::vector<TranscriptSegment>& segments,
                                             const std::optional<std::string>& folder_path);

  // The query, lower-cased, as a substring (SQL LIKE, so "%" and "_" act as
  // wildcards; the query is not trimmed) of any segment or stored summary
  // result of the workspace: at most one hit per meeting, meetings found in a
  // transcript first, then those found only in a summary, unranked and
  // unlimited. A blank query gives nothing without touching the database.
  // Soft-deleted rows are not filtered. The database's LOWER folds ASCII
  // only, so a non-ASCII capital in stored text matches only its own case.
  // Queries of three or more characters (after lower-casing) are answered
  // from the trigram index; shorter ones by search_transcripts_by_scan.
  // Either way the hits are those of the scan, in its order, as long as the
  // segments that hold the query are at most kSubstringMatchedSegments; of a
  // more common text the index reads the first that many matching segments
  // in the order they were saved (and every matching summary), so the hits
  // are the scan's for the meetings those segments belong to.
  static Result<std::vector<TranscriptSearchHit>> search_transcripts(sql::Pool& pool, const AuthContext& ctx,
                                                                     std::string_view query);
  static constexpr std::size_t kSubstringMatchedSegments = 5'000;

  // The same search by reading every segment and summary of the workspace:
  // rows meeting by meeting in the order of the meeting index (creation
  // time), each meeting's segments in the order they were stored.
  static Result<std::vector<TranscriptSearchHit>> search_transcripts_by_scan(sql::Pool& pool,
                                                                             const AuthContext& ctx,
                                                                             std::string_view query);

  // The query's terms (all of them, prefix-matched beyond two characters)
  // against the full-text index of active segments: the best segment of each
  // meeting by bm25 rank, then earlier audio start (none counts as last),
  // then segment id; meetings in the same order, at most `limit` of them.
  // A query without usable terms gives nothing without touching the database.
  //
  // When the terms match at most kEvidenceExactMatches segments, every match
  // is ranked and the answer is exact. A more frequent query is answered from
  // a bounded set of candidates, newest segments first: the first
  // kEvidenceExactMatches matches, then at most kEvidenceMatchesPerMeeting of
  // each meeting, no further meeting once `limit` are listed, and no match
  // past the kEvidenceSteppedMatches-th; the best of those candidates are the
  // answer. A match beyond its meeting's share is stepped over without being
  // ranked or read, so a few long meetings that hold a common word are all
  // listed, and a common word costs one pass over the index's matches
  // however its segments fall into meetings.
  //
  // `superseded`, when given, is asked before every match is read; once it
  // says yes the search ends with a Cancelled error (a newer search took its
  // place, and its answer would never be shown).
  static Result<std::vector<EvidenceSearchHit>> search_evidence(sql::Pool& pool, const AuthContext& ctx,
                                                                std::string_view query, std::int64_t limit,
                                                                const std::function<bool()>& superseded = {});
  static constexpr std::size_t kEvidenceExactMatches = 2'000;
  static constexpr std::size_t kEvidenceMatchesPerMeeting = 100;
  static constexpr std::size_t kEvidenceSteppedMatches = 1'000'000;

  // The meeting's active segments that match the FTS5 expression, best rank
  // first, then earlier audio start (none counts as last), then segment id;
  // at most `limit` of them, the limit clamped to 1..25. Each comes back with
  // its transcripts.id as `id`, its timestamp, start time and text.
  static Result<std::vector<TranscriptSegment>> search_meeting_passages(sql::Pool& pool, const AuthContext& ctx,
                                                                        std::string_view meeting_id,
                                                                        std::string_view fts_expression,
                                                                        std::int64_t limit);
};

}  // namespace pelko::database::repositories
