#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ask/query.hpp"
#include "database/repositories/search_text.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/transcript.hpp"

namespace pelko::ask {
namespace {

using database::repositories::TranscriptSegment;
using database::repositories::TranscriptsRepository;

TEST(AskStopWords, AreDistinctNonEmptyAndFolded) {
  std::set<std::string_view> seen;
  for (const auto w : ASK_STOP_WORDS) {
    EXPECT_FALSE(w.empty());
    EXPECT_TRUE(seen.insert(w).second) << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
  EXPECT_EQ(ASK_STOP_WORDS[55], "your");
  EXPECT_EQ(ASK_STOP_WORDS[56], "ama");
}

struct QueryCase {
  const char* question;
  std::optional<std::string> query;
};

TEST(AskKeywordQuery, TurnsQuestionsIntoOrQueries) {
  const QueryCase cases[] = {
      {"who said budget", R"("budget"*)"},
      {"What did Ayşe say about the budget?", R"("ayse"* OR "budget"*)"},
      // Only function words: all of them are searched.
      {"what is it", R"("what"* OR "is" OR "it")"},
      {"what did they say", R"("what"* OR "did"* OR "they"* OR "say"*)"},
      {"ne zaman", R"("ne" OR "zaman"*)"},
      // Punctuation and one-letter words never become terms.
      {"?!... ---", std::nullopt},
      {"a b c", std::nullopt},
      {"", std::nullopt},
      // Two characters stay exact; repeated terms count once.
      {"Q3 plan q3 PLAN", R"("q3" OR "plan"*)"},
      // Turkish letters fold to ASCII before the stop words are removed.
      {"NEDİR bütçe ŞİRKET", R"("butce"* OR "sirket"*)"},
      {"Kim söyledi?", R"("kim"* OR "soyledi"*)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ask_keyword_query(c.question), c.query) << c.question;
  }
}

TEST(AskKeywordQuery, DoublesQuotesInsideATerm) {
  // Letters of other scripts are term characters; a double quote never is,
  // but the rendering still doubles one should a term carry it.
  EXPECT_EQ(database::repositories::format_fts_term("a\"b"), "\"a\"\"b\"*");
  EXPECT_EQ(build_ask_keyword_query("\"budget\" \"\""), R"("budget"*)");
}

class AskPassageSearchTest : public database::repositories::RepositoryTest {
 protected:
  std::string save(const AuthContext& ctx, std::vector<TranscriptSegment> segs) {
    auto id = TranscriptsRepository::save_transcript(pool(), ctx, "Meeting", segs, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  static TranscriptSegment seg(const std::string& text, std::optional<double> start, const std::string& ts = "t") {
    return {"s", text, ts, start, std::nullopt, std::nullopt};
  }
  std::vector<std::string> texts(const std::string& meeting, const std::string& question, std::int64_t limit = 8,
                                 const AuthContext* ctx = nullptr) {
    const auto query = build_ask_keyword_query(question);
    if (!query) return {};
    auto rows = TranscriptsRepository::search_meeting_passages(pool(), ctx ? *ctx : a_, meeting, *query, limit);
    EXPECT_TRUE(rows) << question << ": " << rows.error().message();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<TranscriptSegment>{})) out.push_back(r.text);
    return out;
  }
};

TEST_F(AskPassageSearchTest, FindsTheMeetingsMatchingSegmentsInRankOrder) {
  const auto meeting = save(a_, {seg("Ayşe said the budget is tight", 4.0, "00:04"), seg("nothing here", 1.0),
                                 seg("budgetary budget budget talk", 9.0, "00:09"), seg("AYSE agrees", 2.0),
                                 seg("who said what", 3.0), seg("ne zaman bitecek", 5.0), seg("the Q3 plan", 6.0),
                                 seg("the q35 figures", 7.0)});
  const auto other = save(a_, {seg("budget in another meeting", 0.5)});
  save(b_, {seg("budget of another workspace", 0.5)});

  // The segment holding the term most often ranks first.
  auto budget = texts(meeting, "who said budget");
  ASSERT_EQ(budget.size(), 2u);
  EXPECT_EQ(budget[0], "budgetary budget budget talk");
  EXPECT_EQ(budget[1], "Ayşe said the budget is tight");

  // Folding reaches the indexed text either way round.
  auto ayse = texts(meeting, "What did AYŞE say?");
  EXPECT_EQ(std::set<std::string>(ayse.begin(), ayse.end()),
            (std::set<std::string>{"Ayşe said the budget is tight", "AYSE agrees"}));

  // Only function words: they are searched after all.
  EXPECT_EQ(texts(meeting, "who said"), (std::vector<std::string>{"who said what", "Ayşe said the budget is tight"}));
  EXPECT_EQ(texts(meeting, "ne zaman"), std::vector<std::string>{"ne zaman bitecek"});
  // A two-character term matches whole tokens only.
  EXPECT_EQ(texts(meeting, "q3"), std::vector<std::string>{"the Q3 plan"});
  // Quotes in the question are not FTS5 syntax.
  EXPECT_EQ(texts(meeting, "\"plan\" OR \"\" NEAR(x"), std::vector<std::string>{"the Q3 plan"});
  // The limit is clamped to 1..25.
  EXPECT_EQ(texts(meeting, "budget", 0).size(), 1u);
  EXPECT_EQ(texts(meeting, "budget", -5).size(), 1u);
  EXPECT_EQ(texts(other, "budget"), std::vector<std::string>{"budget in another meeting"});
  // Another workspace never sees the meeting.
  EXPECT_TRUE(texts(meeting, "budget", 8, &b_).empty());
}

TEST_F(AskPassageSearchTest, OrdersTiesByStartThenIdAndSkipsDeletedMeetings) {
  const auto meeting = save(a_, {seg("budget", std::nullopt, "late"), seg("budget", 2.0, "two"), seg("budget", 1.0, "one")});
  auto rows = TranscriptsRepository::search_meeting_passages(pool(), a_, meeting, "\"budget\"*", 8).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].timestamp, "one");
  EXPECT_EQ(rows[1].timestamp, "two");
  EXPECT_EQ(rows[2].timestamp, "late");
  EXPECT_EQ(rows[2].audio_start_time, std::nullopt);
  EXPECT_EQ(rows[0].audio_start_time, 1.0);
  const auto ids = segment_ids_of(meeting);
  EXPECT_NE(std::find(ids.begin(), ids.end(), rows[0].id), ids.end());

  exec("UPDATE meetings SET deleted_at = 'x' WHERE id = '" + meeting + "'");
  EXPECT_TRUE(texts(meeting, "budget").empty());
}

}  // namespace
}  // namespace pelko::ask
