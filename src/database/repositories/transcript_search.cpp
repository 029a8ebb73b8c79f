#include <algorithm>
#include <functional>
#include <tuple>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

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

namespace {

sql::Result<SubstringRow> read_substring_row(const sql::Row& r) {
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
}

// Every transcript hit first, then the summary-only meetings, each in the
// order of the rows.
std::vector<TranscriptSearchHit> assemble_substring_hits(const std::vector<SubstringRow>& rows,
                                                         std::string_view query) {
  std::vector<TranscriptSearchHit> hits;
  std::set<std::string> listed;
  for (const auto& row : rows) {
    if (row.transcript && listed.insert(row.id).second) {
      hits.push_back({row.id, row.title, find_match_context(*row.transcript, query), row.timestamp.value_or(""),
                      MatchedIn::Transcript});
    }
  }
  for (const auto& row : rows) {
    if (row.result && listed.insert(row.id).second) {
      hits.push_back({row.id, row.title, find_match_context(*row.result, query), "", MatchedIn::Summary});
    }
  }
  return hits;
}

std::size_t character_count(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::size_t count = 0;
  for (int32_t i = 0; i < length; ++count) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
  }
  return count;
}

// Rows come meeting by meeting (the order of the workspace's meeting index:
// creation time, then row), each meeting's segments in the order they were
// stored; the indexed statement keeps the same order.
// The evidence walk reads a run of documents only where matches lie at most
// kDenseMatchGap documents apart, and then from kFirstRunWindow documents
// below the match, doubling up to kLastRunWindow.
constexpr std::int64_t kDenseMatchGap = 8;
constexpr std::int64_t kFirstRunWindow = 1'024;
constexpr std::int64_t kLastRunWindow = 65'536;

constexpr const char* kRowOrder = " ORDER BY m.created_at, m.rowid, segment_row";

// The query is text to find, not a pattern: "%", "_" and "\" in it match
// only themselves (the statements name "\" as LIKE's escape character).
std::string literal_like_pattern(std::string_view lowered) {
  std::string pattern = "%";
  for (char c : lowered) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace

Result<std::vector<TranscriptSearchHit>> TranscriptsRepository::search_transcripts(sql::Pool& pool,
                                                                                   const AuthContext& ctx,
                                                                                   std::string_view query) {
  if (is_white_space_only(query)) return std::vector<TranscriptSearchHit>();
  const std::string lowered = full_lower(query);
  // A trigram index holds no entry shorter than three characters, so it
  // cannot narrow a shorter pattern; those keep the scan.
  if (character_count(lowered) < 3) return search_transcripts_by_scan(pool, ctx, query);
  // The index narrows with the unescaped pattern, whose wildcards can only
  // widen the candidates; the exact test is the escaped LIKE below.
  const std::string candidates = "%" + lowered + "%";
  const std::string pattern = literal_like_pattern(lowered);
  // The index yields the candidate segments; LIKE is checked again on the
  // segment itself, so the index's own case folding never widens what
  // matches. The matching segments and the meetings whose summary matches
  // come as separate rows: the hits take transcripts from the first and
  // summaries from the second, so they are those of the scan's joined rows,
  // without a join that would visit every meeting's segments. The matching
  // segments are read in the order they were saved and no further than
  // kSubstringMatchedSegments of them, so a common word costs no more than
  // that many segments, wherever its matches lie.
  auto rows = pool.query_all(
      "WITH matched AS MATERIALIZED ("
      "SELECT t.rowid AS segment_row, t.meeting_id, t.transcript, t.timestamp "
      "FROM transcript_substring_fts AS f "
      "CROSS JOIN transcript_substring_documents AS d ON d.id = f.rowid "
      "CROSS JOIN transcripts AS t ON t.id = d.source_chunk_id "
      "WHERE f.transcript LIKE ? AND t.workspace_id = ? AND LOWER(t.transcript) LIKE ? ESCAPE '\\' "
      "ORDER BY f.rowid LIMIT ?) "
      "SELECT m.id, m.title, x.transcript, x.timestamp, NULL, m.created_at, m.rowid AS meeting_row, x.segment_row "
      "FROM matched x CROSS JOIN meetings m ON m.id = x.meeting_id WHERE m.workspace_id = ? "
      "UNION ALL "
      "SELECT m.id, m.title, NULL, NULL, s.result, m.created_at, m.rowid AS meeting_row, NULL FROM meetings m "
      "JOIN summary_processes s ON m.id = s.meeting_id AND s.workspace_id = ? "
      "AND s.result IS NOT NULL AND LOWER(s.result) LIKE ? ESCAPE '\\' "
      "WHERE m.workspace_id = ? "
      "ORDER BY 6, 7, 8",
      read_substring_row, candidates, ctx.tenant_id, pattern,
      static_cast<std::int64_t>(kSubstringMatchedSegments), ctx.tenant_id, ctx.tenant_id, pattern, ctx.tenant_id);
  if (!rows) return std::unexpected(rows.error().to_error());
  return assemble_substring_hits(*rows, query);
}

Result<std::vector<TranscriptSearchHit>> TranscriptsRepository::search_transcripts_by_scan(
    sql::Pool& pool, const AuthContext& ctx, std::string_view query) {
  if (is_white_space_only(query)) return std::vector<TranscriptSearchHit>();
  const std::string pattern = literal_like_pattern(full_lower(query));
  auto rows = pool.query_all(
      std::string("SELECT m.id, m.title, t.transcript, t.timestamp, s.result, t.rowid AS segment_row FROM meetings m "
                  "LEFT JOIN transcripts t ON m.id = t.meeting_id AND t.workspace_id = ? "
                  "AND LOWER(t.transcript) LIKE ? ESCAPE '\\' "
                  "LEFT JOIN summary_processes s ON m.id = s.meeting_id AND s.workspace_id = ? "
                  "AND s.result IS NOT NULL AND LOWER(s.result) LIKE ? ESCAPE '\\' "
                  "WHERE m.workspace_id = ? AND (t.transcript IS NOT NULL OR s.result IS NOT NULL)") +
          kRowOrder,
      read_substring_row, ctx.tenant_id, pattern, ctx.tenant_id, pattern, ctx.tenant_id);
  if (!rows) return std::unexpected(rows.error().to_error());
  return assemble_substring_hits(*rows, query);
}

Result<std::vector<EvidenceSearchHit>> TranscriptsRepository::search_evidence(
    sql::Pool& pool, const AuthContext& ctx, std::string_view query, std::int64_t limit,
    const std::function<bool()>& superseded) {
  const auto expression = build_fts_and_query(query);
  if (!expression) return std::vector<EvidenceSearchHit>();
  // SQLite reads a negative LIMIT as none.
  const std::size_t wanted = limit < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
  if (wanted == 0) return std::vector<EvidenceSearchHit>();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().to_error());

  // What the walk has taken of each meeting so far. The index's statement
  // asks `pelko_evidence_takes` of every match before it ranks it: a match
  // beyond its meeting's share is stepped over without being ranked or read.
  // Its meeting comes from the document map, and once a meeting takes no
  // more, from the run of documents around the match that all belong to it
  // (a meeting's segments are saved together, so most of its documents
  // follow one another): a match inside the run costs a comparison, which is
  // what lets a common word get past a long meeting to those before it.
  struct Taken {
    std::size_t held = 0;  // matches taken as candidates
    std::vector<std::pair<double, std::int64_t>> candidates;  // rank, document
    std::int64_t window = kFirstRunWindow;  // documents the next look for its run's start reads
  };
  std::map<std::string, Taken, std::less<>> taken;
  struct Run {
    std::int64_t low = 1, high = 0;  // documents [low, high], empty at first
    Taken* meeting = nullptr;        // none: another workspace's documents
    std::string workspace, meeting_id;
    bool closed = false;             // `low` is where the run begins
  } run;
  std::int64_t previous_document = std::numeric_limits<std::int64_t>::max();
  std::size_t stepped = 0;
  std::size_t meetings_known = 0;
  bool ending = false;  // the walk has gone far enough
  std::optional<sql::Error> walk_error;

  auto lookup = conn->get().prepare("SELECT workspace_id, meeting_id FROM transcript_search_documents WHERE id = ?");
  if (!lookup) return std::unexpected(lookup.error().to_error());
  auto run_start = conn->get().prepare(
      "SELECT id FROM transcript_search_documents "
      "WHERE id < ? AND id >= ? AND NOT (workspace_id = ? AND meeting_id = ?) ORDER BY id DESC LIMIT 1");
  if (!run_start) return std::unexpected(run_start.error().to_error());

  auto fail = [&](sql::Error e) -> std::int64_t {
    walk_error = std::move(e);
    throw std::runtime_error("the evidence walk failed");
  };
  auto takes = [&](std::int64_t document) -> std::int64_t {
    // A frequent term stops once the limit's worth of meetings are known, and
    // in any case after kEvidenceSteppedMatches matches: this match goes to
    // the caller's loop, which ends there.
    ++stepped;
    // How far below the last match this one lies: matches of a common word
    // are close together, those of a rarer one far apart.
    const std::int64_t gap = previous_document - document;
    previous_document = document;
    if (stepped > kEvidenceExactMatches && (meetings_known >= wanted || stepped > kEvidenceSteppedMatches)) {
      ending = true;
      return 1;
    }
    // The matches stepped over never reach the loop, so a newer search is
    // asked about here as well, every so often.
    if (superseded && stepped % 1024 == 0 && superseded())
      return fail(sql::Error::cancelled("superseded by a newer search"));
    if (document < run.low || document > run.high) {
      lookup->reset();
      if (auto bound = lookup->bind_all(document); !bound) return fail(std::move(bound.error()));
      auto found = lookup->step();
      if (!found) return fail(std::move(found.error()));
      if (!*found) return 0;  // not indexed after all
      auto workspace = lookup->row().get<std::string>(0);
      auto meeting = lookup->row().get<std::string>(1);
      if (!workspace) return fail(std::move(workspace.error()));
      if (!meeting) return fail(std::move(meeting.error()));
      lookup->reset();
      run = Run{document, document, nullptr, std::move(*workspace), std::move(*meeting), false};
      if (run.workspace == ctx.tenant_id) {
        auto it = taken.find(run.meeting_id);
        if (it == taken.end()) it = taken.emplace(run.meeting_id, Taken{}).first;
        run.meeting = &it->second;
      }
    }
    Taken* t = run.meeting;
    // Up to kEvidenceExactMatches every match is ranked; past them each
    // meeting takes at most its share, and no new meeting joins once the
    // limit's worth are known.
    const bool take = t != nullptr && (stepped <= kEvidenceExactMatches ||
                                       (t->held < kEvidenceMatchesPerMeeting && (t->held > 0 || meetings_known < wanted)));
    if (take) {
      if (t->held++ == 0) ++meetings_known;
      return 1;
    }
    if (!run.closed && stepped > kEvidenceExactMatches && gap <= kDenseMatchGap) {
      // This meeting (or workspace) takes nothing more, and its matches are
      // dense: find where its run begins, reading at most a window of
      // documents (twice as many each time the same meeting asks again), so
      // the matches down to there are stepped over unasked. Sparse matches
      // are cheaper to look up one by one than the documents between them
      // are to read.
      const std::int64_t window = t != nullptr ? t->window : kFirstRunWindow;
      if (t != nullptr) t->window = std::min<std::int64_t>(2 * t->window, kLastRunWindow);
      const std::int64_t floor = document - std::min(window, document);
      run_start->reset();
      if (auto bound = run_start->bind_all(document, floor, run.workspace, run.meeting_id); !bound)
        return fail(std::move(bound.error()));
      auto found = run_start->step();
      if (!found) return fail(std::move(found.error()));
      if (*found) {
        auto other = run_start->row().get<std::int64_t>(0);
        if (!other) return fail(std::move(other.error()));
        run.low = *other + 1;
      } else {
        run.low = floor;
      }
      run_start->reset();
      run.closed = true;
    }
    return 0;
  };
  auto function = conn->get().define_function("pelko_evidence_takes", takes);
  if (!function) return std::unexpected(function.error().to_error());

  // Matches come newest document first, and nothing is sorted inside the
  // index: asking FTS5 for its rank order would rank every match of a common
  // word before handing out the first. The statement runs once: starting it
  // again (say, below a meeting that has had its share) would merge the
  // doclists of every term a prefix matches again.
  auto matches = conn->get().prepare(
      "SELECT transcript_search_fts.rowid, transcript_search_fts.rank FROM transcript_search_fts "
      "WHERE transcript_search_fts MATCH ? AND pelko_evidence_takes(transcript_search_fts.rowid) "
      "ORDER BY transcript_search_fts.rowid DESC");
  if (!matches) return std::unexpected(matches.error().to_error());
  if (auto bound = matches->bind_all(*expression); !bound) return std::unexpected(bound.error().to_error());
  // A candidate's segment and meeting, read only for the matches taken: the
  // index is never the authority, so both must still be active and of the
  // workspace.
  auto segment = conn->get().prepare(
      "SELECT m.id, m.title, t.id, t.timestamp, t.audio_start_time, t.transcript "
      "FROM transcript_search_documents AS d "
      "CROSS JOIN transcripts AS t ON t.id = d.source_chunk_id AND t.meeting_id = d.meeting_id "
      "AND t.workspace_id = d.workspace_id "
      "CROSS JOIN meetings AS m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id "
      "WHERE d.id = ? AND d.workspace_id = ? AND t.workspace_id = ? AND m.workspace_id = ? "
      "AND t.deleted_at IS NULL AND m.deleted_at IS NULL");
  if (!segment) return std::unexpected(segment.error().to_error());

  // The walk keeps each candidate's rank and document only; a segment is
  // read once the walk is over, and only where it may be its meeting's best.
  for (;;) {
    if (superseded && superseded()) return std::unexpected(sql::Error::cancelled("superseded by a newer search").to_error());
    auto more = matches->step();
    if (!more) return std::unexpected((walk_error ? std::move(*walk_error) : std::move(more.error())).to_error());
    if (!*more || ending) break;
    const sql::Row r = matches->row();
    auto document = r.get<std::int64_t>(0);
    auto rank = r.get<double>(1);
    if (!document) return std::unexpected(document.error().to_error());
    if (!rank) return std::unexpected(rank.error().to_error());
    // The function's last answer was for this match, so the run is its own.
    if (run.meeting != nullptr) run.meeting->candidates.emplace_back(*rank, *document);
  }
  matches->reset();

  struct Candidate {
    double rank = 0;
    double start_key = 0;  // a missing start counts as 1.0e30, after every real one
    std::string text;      // the segment's words, for the context of the winner
    EvidenceSearchHit hit;
  };
  auto before = [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.start_key != b.start_key) return a.start_key < b.start_key;
    return a.hit.source_chunk_id < b.hit.source_chunk_id;
  };
  // The meeting's best: of its best-ranked candidates whose segment and
  // meeting are still active, the earliest start, then the lowest segment id;
  // the next rank only when none of those is active.
  auto read = [&](std::int64_t document) -> sql::Result<std::optional<Candidate>> {
    segment->reset();
    if (auto bound = segment->bind_all(document, ctx.tenant_id, ctx.tenant_id, ctx.tenant_id); !bound)
      return std::unexpected(std::move(bound.error()));
    auto found = segment->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<Candidate>();
    const sql::Row row = segment->row();
    auto id = row.get<std::string>(0);
    auto title = row.get<std::string>(1);
    auto chunk = row.get<std::string>(2);
    auto timestamp = row.get<std::string>(3);
    auto start = row.get<std::optional<double>>(4);
    auto text = row.get<std::string>(5);
    if (!id) return std::unexpected(id.error());
    if (!title) return std::unexpected(title.error());
    if (!chunk) return std::unexpected(chunk.error());
    if (!timestamp) return std::unexpected(timestamp.error());
    if (!start) return std::unexpected(start.error());
    if (!text) return std::unexpected(text.error());
    segment->reset();
    return Candidate{0, start->value_or(1.0e30), std::move(*text),
                     EvidenceSearchHit{std::move(*id), std::move(*title), {}, std::move(*timestamp),
                                       MatchedIn::Transcript, std::move(*chunk), *start}};
  };
  std::vector<Candidate> best;  // one per meeting
  for (auto& [meeting, t] : taken) {
    auto& candidates = t.candidates;
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t group = 0; group < candidates.size();) {
      std::size_t end = group;
      std::optional<Candidate> winner;
      for (; end < candidates.size() && candidates[end].first == candidates[group].first; ++end) {
        auto c = read(candidates[end].second);
        if (!c) return std::unexpected(c.error().to_error());
        if (!*c) continue;
        (*c)->rank = candidates[end].first;
        if (!winner || before(**c, *winner)) winner = std::move(**c);
      }
      if (winner) {
        best.push_back(std::move(*winner));
        break;
      }
      group = end;
    }
  }
  std::sort(best.begin(), best.end(), before);
  if (best.size() > wanted) best.resize(wanted);
  std::vector<EvidenceSearchHit> hits;
  hits.reserve(best.size());
  for (auto& c : best) {
    c.hit.match_context = find_term_match_context(c.text, query);
    hits.push_back(std::move(c.hit));
  }
  return hits;
}

Result<std::vector<TranscriptSegment>> TranscriptsRepository::search_meeting_passages(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id, std::string_view fts_expression,
    std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 25);
  return sql::lift(pool.query_all(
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
      std::string(meeting_id), limit));
}

}  // namespace pelko::database::repositories
