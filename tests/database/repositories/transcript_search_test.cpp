#include <algorithm>

#include <gtest/gtest.h>

#include "database/repositories/transcript.hpp"
#include "database/repositories/repository_fixture.hpp"

namespace pelko::database::repositories {
namespace {

class TranscriptSearchTest : public RepositoryTest {
 protected:
  std::string save(const AuthContext& ctx, const std::string& title, std::vector<TranscriptSegment> segs) {
    auto id = TranscriptsRepository::save_transcript(pool(), ctx, title, segs, std::nullopt);
    EXPECT_TRUE(id) << id.error().text();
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
    for (const auto& hit : TranscriptsRepository::search_transcripts(pool(), a_, c.query).value()) titles.push_back(hit.title);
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

}  // namespace
}  // namespace pelko::database::repositories
