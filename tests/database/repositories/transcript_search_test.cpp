#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database/repositories/search_text.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/repository_fixture.hpp"

namespace pelko::database::repositories {
namespace {

class TranscriptSearchTest : public RepositoryTest {
 protected:
  std::string save(const AuthContext& ctx, const std::string& title, std::vector<TranscriptSegment> segs) {
    auto id = TranscriptsRepository::save_transcript(pool(), ctx, title, segs, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  static TranscriptSegment seg(const std::string& text, std::optional<double> start, const std::string& ts = "t") {
    return {"s", text, ts, start, std::nullopt, std::nullopt};
  }
  std::string segment_id(const std::string& text) {
    return this->text("SELECT id FROM transcripts WHERE transcript = '" + text + "'").value_or("");
  }
  void summary(const std::string& meeting_id, const std::string& result) {
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, workspace_id) VALUES ('" +
         meeting_id + "', 'completed', 'x', 'x', '" + result + "', 'local')");
  }
};

TEST_F(TranscriptSearchTest, SubstringSearchListsTranscriptHitsThenSummaryOnlyHits) {
  const auto both = save(a_, "Both", {seg("the BUDGET review", 1.0, "00:01"), seg("budget again", 2.0)});
  const auto summary_only = save(a_, "Summary only", {seg("nothing relevant", 1.0)});
  const auto transcript_only = save(a_, "Transcript only", {seg("a budget line", 5.0, "00:05")});
  save(a_, "Neither", {seg("quiet", 1.0)});
  summary(both, "Budget agreed");
  summary(summary_only, "The budget was discussed");
  save(b_, "Other workspace", {seg("budget of B", 1.0)});

  auto hits = TranscriptsRepository::search_transcripts(pool(), a_, "Budget").value();
  ASSERT_EQ(hits.size(), 3u);
  std::set<std::string> transcript_hits{hits[0].id, hits[1].id};
  EXPECT_EQ(transcript_hits, (std::set<std::string>{both, transcript_only}));
  EXPECT_EQ(hits[0].matched_in, MatchedIn::Transcript);
  EXPECT_EQ(hits[1].matched_in, MatchedIn::Transcript);
  EXPECT_EQ(hits[2].id, summary_only);
  EXPECT_EQ(hits[2].matched_in, MatchedIn::Summary);
  EXPECT_EQ(hits[2].timestamp, "");
  EXPECT_EQ(hits[2].match_context, "The budget was discussed");
  EXPECT_EQ(to_token(hits[2].matched_in), "summary");
  for (const auto& h : hits) {
    if (h.id == transcript_only) {
      EXPECT_EQ(h.timestamp, "00:05");
    }
  }

  EXPECT_TRUE(TranscriptsRepository::search_transcripts(pool(), a_, "   ").value().empty());
  EXPECT_EQ(TranscriptsRepository::search_transcripts(pool(), a_, " again").value().size(), 1u);
  EXPECT_EQ(TranscriptsRepository::search_transcripts(pool(), b_, "budget").value().size(), 1u);
}

// The query is text: the pattern characters of LIKE match only themselves.
TEST_F(TranscriptSearchTest, SubstringSearchFindsPatternCharactersAsWritten) {
  save(a_, "Percent", {seg("we are 50% done", 1.0)});
  save(a_, "Underscore", {seg("see file_name.txt", 1.0)});
  save(a_, "Backslash", {seg("path C:\\temp", 1.0)});
  save(a_, "Plain", {seg("budget 500 done, filename", 1.0)});
  const struct {
    const char* query;
    std::vector<std::string> titles;
  } cases[] = {
      {"50%", {"Percent"}},        {"%", {"Percent"}},         {"50% d", {"Percent"}}, {"file_", {"Underscore"}},
      {"_", {"Underscore"}},       {"b_dget", {}},             {"c:\\t", {"Backslash"}}, {"\\", {"Backslash"}},
      {"done", {"Percent", "Plain"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> titles;
    // Held by name: a range over the temporary result's value would dangle.
    const auto hits = TranscriptsRepository::search_transcripts(pool(), a_, c.query);
    ASSERT_TRUE(hits) << hits.error().message();
    for (const auto& hit : *hits) titles.push_back(hit.title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, c.titles) << c.query;
  }
}

TEST_F(TranscriptSearchTest, EvidenceSearchGivesEachMeetingsBestSegment) {
  // Equal rank: the earlier start wins, a segment without a start loses.
  const auto m1 = save(a_, "Planning", {seg("roadmap planning", std::nullopt), seg("roadmap planning", 30.0),
                                        seg("roadmap planning", 10.0), seg("unrelated words", 1.0)});
  const auto m2 = save(a_, "Other", {seg("İSTANBUL roadmap planning notes", 4.0)});
  const auto gone = save(a_, "Gone", {seg("roadmap planning", 1.0)});
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + gone + "'");
  save(b_, "B", {seg("roadmap planning", 1.0)});

  auto hits = TranscriptsRepository::search_evidence(pool(), a_, "Roadmap, plan", 50).value();
  ASSERT_EQ(hits.size(), 2u);
  const auto& best = hits[0].id == m1 ? hits[0] : hits[1];
  EXPECT_EQ(best.audio_start_time, 10.0);
  EXPECT_EQ(best.matched_in, MatchedIn::Transcript);
  EXPECT_EQ(best.match_context, "roadmap planning");
  EXPECT_EQ(text("SELECT CAST(audio_start_time AS TEXT) FROM transcripts WHERE id = '" + best.source_chunk_id + "'"), "10.0");
  EXPECT_TRUE(hits[0].id == m2 || hits[1].id == m2);

  EXPECT_EQ(TranscriptsRepository::search_evidence(pool(), a_, "roadmap", 1).value().size(), 1u);
  EXPECT_EQ(TranscriptsRepository::search_evidence(pool(), a_, "istanbul", 50).value().at(0).id, m2);
  EXPECT_TRUE(TranscriptsRepository::search_evidence(pool(), a_, "x", 50).value().empty());
  EXPECT_TRUE(TranscriptsRepository::search_evidence(pool(), a_, "roadmap nothere", 50).value().empty());
  // A soft-deleted segment is no evidence.
  exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE meeting_id = '" + m2 + "'");
  hits = TranscriptsRepository::search_evidence(pool(), a_, "roadmap", 50).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, m1);
}

// A corpus with case variants, non-ASCII letters, LIKE wildcards, repeated
// words, identical segments (equal ranks), missing start times, summaries,
// a soft-deleted segment and another workspace.
class SearchCorpusTest : public TranscriptSearchTest {
 protected:
  void SetUp() override {
    TranscriptSearchTest::SetUp();
    const std::vector<std::vector<TranscriptSegment>> meetings = {
        {seg("the BUDGET review", 1.0, "00:01"), seg("budget again", 2.0), seg("Budget_2026 is 50% spent", 3.0)},
        {seg("roadmap planning", std::nullopt), seg("roadmap planning", 30.0), seg("roadmap planning", 10.0)},
        {seg("roadmap planning", 5.0), seg("Été à Paris, ÉTÉ chaud", 6.0), seg("été", 7.0)},
        {seg("İSTANBUL office and ıstanbul hotel", 4.0), seg("Istanbul trip", 1.0)},
        {seg("nothing relevant", 1.0), seg("ab", 2.0), seg("a b c", 3.0)},
        {seg("budget budget budget", 9.0), seg("planning the roadmap budget", std::nullopt)},
        {seg("quiet", 1.0)},
    };
    for (std::size_t i = 0; i < meetings.size(); ++i) ids_.push_back(save(a_, fmt::format("M{}", i), meetings[i]));
    summary(ids_[0], "Budget agreed");
    summary(ids_[4], "The budget was discussed; roadmap later");
    summary(ids_[6], "Été");
    exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE transcript = 'budget again'");
    save(b_, "Other workspace", {seg("budget of B", 1.0), seg("roadmap planning", 1.0)});
  }
  std::vector<std::string> ids_;
};

TEST_F(SearchCorpusTest, IndexedSubstringSearchGivesTheScansHits) {
  const std::vector<std::string> queries = {
      "b",      "bu",           "Budget", "BUDGET REVIEW", " again", "b_dget", "50%",   "%",       "_", "get ",
      "été",    "Été",          "ÉTÉ",    "istanbul",      "İstanbul", "ıstanbul", "a b", "ab",   "roadmap",
      "nothing there", "   ",   "udge",   "planning the",
  };
  std::size_t found = 0;
  for (const auto& q : queries) {
    SCOPED_TRACE("query '" + q + "'");
    auto indexed = TranscriptsRepository::search_transcripts(pool(), a_, q);
    auto scanned = TranscriptsRepository::search_transcripts_by_scan(pool(), a_, q);
    ASSERT_TRUE(indexed) << indexed.error().message();
    ASSERT_TRUE(scanned) << scanned.error().message();
    ASSERT_EQ(indexed->size(), scanned->size());
    for (std::size_t i = 0; i < indexed->size(); ++i) {
      const auto& x = (*indexed)[i];
      const auto& y = (*scanned)[i];
      EXPECT_EQ(std::tie(x.id, x.title, x.match_context, x.timestamp, x.matched_in),
                std::tie(y.id, y.title, y.match_context, y.timestamp, y.matched_in));
    }
    found += indexed->size();
  }
  EXPECT_GT(found, 20u);  // the corpus matches, so equal lists say something
}

TEST_F(SearchCorpusTest, EvidenceSearchGivesTheNaiveStatementsHits) {
  // Every match ranked, each meeting's best kept by a window function.
  const char* naive =
      "WITH matching_segments AS MATERIALIZED (SELECT m.id AS result_id, m.title, t.id AS source_chunk_id, "
      "t.timestamp, t.audio_start_time, t.transcript, bm25(transcript_search_fts) AS rank FROM transcript_search_fts "
      "JOIN transcript_search_documents AS d ON d.id = transcript_search_fts.rowid JOIN transcripts AS t ON t.id = "
      "d.source_chunk_id AND t.meeting_id = d.meeting_id AND t.workspace_id = d.workspace_id JOIN meetings AS m ON "
      "m.id = t.meeting_id AND m.workspace_id = t.workspace_id WHERE transcript_search_fts MATCH ? AND "
      "d.workspace_id = ? AND t.workspace_id = ? AND m.workspace_id = ? AND t.deleted_at IS NULL AND m.deleted_at IS "
      "NULL), ranked_meetings AS (SELECT result_id, title, source_chunk_id, timestamp, audio_start_time, transcript, "
      "rank, ROW_NUMBER() OVER (PARTITION BY result_id ORDER BY rank ASC, COALESCE(audio_start_time, 1.0e30) ASC, "
      "source_chunk_id ASC) AS meeting_row FROM matching_segments) SELECT result_id, title, source_chunk_id, "
      "timestamp, audio_start_time, transcript FROM ranked_meetings WHERE meeting_row = 1 ORDER BY rank ASC, "
      "COALESCE(audio_start_time, 1.0e30) ASC, source_chunk_id ASC LIMIT ?";
  using Row = std::tuple<std::string, std::string, std::string, std::string, std::optional<double>, std::string>;
  std::size_t found = 0;
  for (const std::string q : {"roadmap", "planning roadmap", "budget", "Budget review", "été", "istanbul", "ab"}) {
    for (const std::int64_t limit : {1, 2, 3, 50, -1}) {
      SCOPED_TRACE(fmt::format("query '{}', limit {}", q, limit));
      auto expected = pool().query_all(
          naive,
          [&](const sql::Row& r) -> sql::Result<Row> {
            return Row{r.get<std::string>(0).value(),          r.get<std::string>(1).value(),
                       r.get<std::string>(2).value(),          r.get<std::string>(3).value(),
                       r.get<std::optional<double>>(4).value(), find_term_match_context(r.get<std::string>(5).value(), q)};
          },
          build_fts_and_query(q).value(), a_.tenant_id, a_.tenant_id, a_.tenant_id, limit);
      ASSERT_TRUE(expected) << expected.error().text();
      auto hits = TranscriptsRepository::search_evidence(pool(), a_, q, limit);
      ASSERT_TRUE(hits) << hits.error().message();
      std::vector<Row> got;
      for (const auto& h : *hits)
        got.emplace_back(h.id, h.title, h.source_chunk_id, h.timestamp, h.audio_start_time, h.match_context);
      EXPECT_EQ(got, *expected);
      found += got.size();
    }
  }
  EXPECT_GT(found, 30u);
}

}  // namespace
}  // namespace pelko::database::repositories

namespace pelko::database::repositories {
namespace {

// A word in more segments than are ranked exactly: most of them in one long
// meeting saved last, a few in five short meetings saved before it. The
// search still reaches the older meetings (it leaves the long one once that
// has had its share) and ranks within what it read.
TEST_F(TranscriptSearchTest, AFrequentWordStillFindsEveryMeetingThatHoldsIt) {
  std::vector<std::string> short_meetings;
  for (int m = 0; m < 5; ++m) {
    short_meetings.push_back(save(a_, fmt::format("Short {}", m),
                                  {seg(fmt::format("common ground number {}", m), 1.0), seg("nothing else", 2.0)}));
  }
  std::vector<TranscriptSegment> long_segments;
  const std::size_t many = TranscriptsRepository::kEvidenceExactMatches + 500;
  for (std::size_t i = 0; i < many; ++i)
    long_segments.push_back(seg(fmt::format("the common thread again, part {}", i), static_cast<double>(i)));
  long_segments.push_back(seg("a rare word here", 1.0e6));
  const auto long_meeting = save(a_, "Long", long_segments);

  auto hits = TranscriptsRepository::search_evidence(pool(), a_, "common", 50);
  ASSERT_TRUE(hits) << hits.error().message();
  std::set<std::string> found;
  for (const auto& h : *hits) found.insert(h.id);
  std::set<std::string> expected(short_meetings.begin(), short_meetings.end());
  expected.insert(long_meeting);
  EXPECT_EQ(found, expected);
  // Shorter segments rank first: the short meetings' matches lead.
  EXPECT_EQ(hits->back().id, long_meeting);

  // With room for fewer meetings the answer is just as long as the limit.
  EXPECT_EQ(TranscriptsRepository::search_evidence(pool(), a_, "common", 3).value().size(), 3u);
  // A rare word in the same meeting is ranked among all its matches.
  auto rare = TranscriptsRepository::search_evidence(pool(), a_, "rare", 50).value();
  ASSERT_EQ(rare.size(), 1u);
  EXPECT_EQ(rare[0].id, long_meeting);
  EXPECT_EQ(rare[0].audio_start_time, 1.0e6);
}

// A few long meetings that all hold a common word, in more segments than
// any one share of candidates: every one of them is listed, each with a
// segment of its own, and a limit below their number still fills up.
TEST_F(TranscriptSearchTest, ACommonWordInAFewLongMeetingsListsEveryOneOfThem) {
  const std::size_t per_meeting = TranscriptsRepository::kEvidenceExactMatches + 500;
  std::set<std::string> expected;
  for (int m = 0; m < 5; ++m) {
    std::vector<TranscriptSegment> segments;
    for (std::size_t i = 0; i < per_meeting; ++i)
      segments.push_back(seg(fmt::format("the weekly standup, item {} of meeting {}", i, m), static_cast<double>(i)));
    expected.insert(save(a_, fmt::format("Long {}", m), std::move(segments)));
  }
  save(a_, "Unrelated", {seg("nothing in common with the others", 1.0)});

  auto hits = TranscriptsRepository::search_evidence(pool(), a_, "standup", 50);
  ASSERT_TRUE(hits) << hits.error().message();
  std::set<std::string> found;
  for (const auto& h : *hits) {
    found.insert(h.id);
    EXPECT_EQ(text("SELECT meeting_id FROM transcripts WHERE id = '" + h.source_chunk_id + "'"), h.id);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(hits->size(), expected.size());
  EXPECT_EQ(TranscriptsRepository::search_evidence(pool(), a_, "standup", 4).value().size(), 4u);
}

// Editing a long meeting's segments indexes them anew above the meetings
// saved after it: one saved in between still lies among that meeting's
// documents, and is listed, as is one saved before them all.
TEST_F(TranscriptSearchTest, ACommonWordFindsAMeetingSavedAmongAnotherMeetingsEditedSegments) {
  const auto oldest = save(a_, "Oldest", {seg("standup at nine", 1.0)});
  std::vector<TranscriptSegment> segments;
  for (std::size_t i = 0; i < 6'000; ++i)
    segments.push_back(seg(fmt::format("standup item {}", i), static_cast<double>(i)));
  const auto edited = save(a_, "Edited", std::move(segments));
  const auto between = save(a_, "Between", {seg("the standup moved", 1.0), seg("another standup", 2.0)});
  exec(fmt::format("UPDATE transcripts SET transcript = transcript || ', revised' WHERE rowid IN (SELECT rowid FROM "
                   "transcripts WHERE meeting_id = '{}' ORDER BY rowid LIMIT {})",
                   edited, TranscriptsRepository::kEvidenceExactMatches + 100));

  auto hits = TranscriptsRepository::search_evidence(pool(), a_, "standup", 50);
  ASSERT_TRUE(hits) << hits.error().message();
  std::set<std::string> found;
  for (const auto& h : *hits) found.insert(h.id);
  EXPECT_EQ(found, (std::set<std::string>{oldest, edited, between}));
}

// The substring search reads a common text's matching segments no further
// than its bound, in the order they were saved: the meetings they belong to
// are listed as the scan lists them, a meeting whose matches all lie beyond
// the bound is not. A rarer text in the same meetings is found in full.
TEST_F(TranscriptSearchTest, ASubstringSearchOfACommonTextReadsNoFurtherThanItsBound) {
  std::vector<TranscriptSegment> first_segments;
  for (std::size_t i = 0; i < TranscriptsRepository::kSubstringMatchedSegments; ++i)
    first_segments.push_back(seg(fmt::format("a widespread remark {}", i), static_cast<double>(i)));
  first_segments.push_back(seg("an uncommon remark", 1.0e6));
  const auto first = save(a_, "First", first_segments);
  const auto second = save(a_, "Second", {seg("widespread again", 1.0), seg("uncommon again", 2.0)});

  const auto common = TranscriptsRepository::search_transcripts(pool(), a_, "widespread");
  ASSERT_TRUE(common) << common.error().message();
  ASSERT_EQ(common->size(), 1u);
  EXPECT_EQ((*common)[0].id, first);
  EXPECT_EQ((*common)[0].timestamp, "t");
  const auto scanned = TranscriptsRepository::search_transcripts_by_scan(pool(), a_, "widespread");
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(scanned->size(), 2u);

  const auto rare = TranscriptsRepository::search_transcripts(pool(), a_, "uncommon");
  ASSERT_TRUE(rare) << rare.error().message();
  ASSERT_EQ(rare->size(), 2u);
  EXPECT_EQ((*rare)[0].id, first);
  EXPECT_EQ((*rare)[1].id, second);
}

// A search a newer one superseded stops between two matches and says so;
// one never superseded answers in full.
TEST_F(TranscriptSearchTest, ASupersededEvidenceSearchStopsWithACancelledError) {
  std::vector<TranscriptSegment> segs;
  for (int i = 0; i < 40; ++i) segs.push_back(seg(fmt::format("budget line {}", i), i * 1.0));
  for (int m = 0; m < 3; ++m) save(a_, fmt::format("Meeting {}", m), segs);

  for (const int after : {0, 1, 25}) {
    int asked = 0;
    auto hits = TranscriptsRepository::search_evidence(pool(), a_, "budget", 50, [&] { return ++asked > after; });
    ASSERT_FALSE(hits) << after;
    EXPECT_EQ(hits.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(hits.error().message(), "the operation was cancelled: superseded by a newer search");
    EXPECT_EQ(asked, after + 1);
  }
  int asked = 0;
  auto full = TranscriptsRepository::search_evidence(pool(), a_, "budget", 50, [&] { return ++asked < 0; });
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 3u);
  EXPECT_GT(asked, 120);  // asked before every match
}

}  // namespace
}  // namespace pelko::database::repositories
