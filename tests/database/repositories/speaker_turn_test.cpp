/*
 * Tests how the speaker turns of a meeting are replaced, listed and marked with the time of the
 * pass. A replacement is one unit: the old turns go, the new ones come in under new ids, and
 * diarized_at is set to the same time as the rows. The tests therefore compare turns and mark
 * together after a success, a refusal and a failure inside the database. They also check that the
 * meeting's own revision stays as it was and that another workspace sees nothing.
 */
#include <gtest/gtest.h>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/speaker_turn.hpp"
#include "database/repositories/transcript.hpp"

namespace pelko::database::repositories {
namespace {

class SpeakerTurnRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // Turns are accepted only for a meeting that exists in the workspace, so one with a single
    // segment is saved first under a_.
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), std::nullopt).value();
  }
  // The id as an SQL text literal, for the queries that the tests put together by hand.
  std::string quoted() const { return "'" + meeting_ + "'"; }
  std::string meeting_;
};

TEST_F(SpeakerTurnRepositoryTest, AReplacementStoresTheTurnsUnderNewIdsAndMarksThePassOnly) {
  // Kept for the end of the test, where both values must be unchanged: a diarization pass is not
  // an edit of the meeting.
  const std::int64_t rev_before = count("SELECT rev FROM meetings WHERE id = " + quoted());
  const auto updated_before = text("SELECT updated_at FROM meetings WHERE id = " + quoted());
  EXPECT_EQ(SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value(), std::nullopt);

  std::vector<SpeakerTurn> five;
  // Turns of 900 ms, one starting each second, with alternating speakers. For i = 3 this gives
  // 3000 to 3900 and "Speaker 2".
  for (int i = 0; i < 5; ++i) five.push_back({i * 1000, i * 1000 + 900, fmt::format("Speaker {}", i % 2 + 1), 0.5});
  ASSERT_EQ(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, five).value(), 5u);
  // All ids of the first pass in one string, to be searched after the second pass.
  const auto first_ids = text("SELECT group_concat(id) FROM speaker_turns");

  // Given out of order on purpose: the turn at 3000 comes before the one at 0, so the list can be
  // right only if it is sorted by start.
  const std::vector<SpeakerTurn> two{{3000, 4000, " A ", std::nullopt}, {0, 2500, "Speaker 2", 0.75}};
  ASSERT_EQ(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, two).value(), 2u);

  // Ordered by start; the label is kept untrimmed; a missing confidence stays missing.
  const std::vector<SpeakerTurn> expected{two[1], two[0]};
  EXPECT_EQ(SpeakerTurnRepository::list_for_meeting(pool(), a_, meeting_).value(), expected);
  // Only the turn " A " has no confidence, hence 1. The same query checks the length of its id,
  // its workspace and its equal times.
  EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_turns WHERE length(id) = 36 AND workspace_id = 'local' "
                  "AND created_at = updated_at AND confidence IS NULL"),
            1);
  // instr gives a position above 0 when a row's id occurs in the old list. No row may match, so
  // ids are not reused from one pass to the next.
  EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_turns WHERE instr('" + first_ids.value_or("") + "', id) > 0"), 0);

  // One time for the pass: the turns' times and diarized_at; the meeting itself is not edited.
  const auto diarized = SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value();
  ASSERT_TRUE(diarized);
  EXPECT_TRUE(diarized->ends_with("+00:00")) << *diarized;
  EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_turns WHERE created_at = '" + *diarized + "'"), 2);
  EXPECT_EQ(count("SELECT rev FROM meetings WHERE id = " + quoted()), rev_before);
  EXPECT_EQ(text("SELECT updated_at FROM meetings WHERE id = " + quoted()), updated_before);

  // A missing confidence is written as null; the key is not left out.
  EXPECT_EQ(to_json(two[0]).dump(), R"({"start_ms":3000,"end_ms":4000,"speaker_label":" A ","confidence":null})");
}

TEST_F(SpeakerTurnRepositoryTest, AnEmptyPassClearsTheTurnsAndStillCountsAsDiarized) {
  ASSERT_TRUE(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, {{0, 10, "Speaker 1", 1.0}}));
  ASSERT_EQ(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, {}).value(), 0u);
  EXPECT_TRUE(SpeakerTurnRepository::list_for_meeting(pool(), a_, meeting_).value().empty());
  // Zero turns and "never diarized" are different states, and this mark is what tells them apart.
  EXPECT_TRUE(SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value());
}

TEST_F(SpeakerTurnRepositoryTest, RefusedReplacementsChangeNothing) {
  const std::vector<SpeakerTurn> stored{{0, 10, "Speaker 1", 1.0}};
  ASSERT_TRUE(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, stored));
  const auto diarized = SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value();

  struct Case {
    const char* name;
    std::string meeting;
    // A pointer to one of the fixture's contexts, which outlive the table of cases.
    const AuthContext* ctx;
    std::vector<SpeakerTurn> turns;
    std::string message;
  };
  // Valid on its own. Placed before a bad turn, it shows that one bad turn refuses the whole list.
  const SpeakerTurn good{0, 100, "Speaker 1", std::nullopt};
  const std::string deleted = TranscriptsRepository::save_transcript(pool(), a_, "Old", segments(1), std::nullopt).value();
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + deleted + "'");
  // A turn of zero length, 5 to 5, is refused like one that runs backwards. The blank label
  // includes U+3000, the ideographic space, so the check has to know more than the ASCII blanks.
  const std::vector<Case> cases{
      {"start equals end, after a good turn", meeting_, &a_, {good, {5, 5, "Speaker 2", {}}},
       "refusing to store a turn that ends before it starts (5 -> 5)"},
      {"end before start", meeting_, &a_, {{9, 3, "Speaker 2", {}}},
       "refusing to store a turn that ends before it starts (9 -> 3)"},
      {"blank label", meeting_, &a_, {good, {10, 20, " \t\u3000", {}}},
       "refusing to store a turn with no speaker label"},
      {"blank meeting id", "  ", &a_, {good}, "meeting_id cannot be empty"},
      {"unknown meeting", "meeting-missing", &a_, {good}, "meeting meeting-missing is not in this workspace"},
      {"other workspace", meeting_, &b_, {good}, "meeting " + meeting_ + " is not in this workspace"},
      {"meeting marked deleted", deleted, &a_, {good}, "meeting " + deleted + " is not in this workspace"},
  };
  for (const auto& c : cases) {
    auto r = SpeakerTurnRepository::replace_for_meeting(pool(), *c.ctx, c.meeting, c.turns);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // This reads the fixture's meeting even when the case was aimed at another one, so a write
    // that went astray would show as well.
    EXPECT_EQ(SpeakerTurnRepository::list_for_meeting(pool(), a_, meeting_).value(), stored) << c.name;
    EXPECT_EQ(SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value(), diarized) << c.name;
  }
}

TEST_F(SpeakerTurnRepositoryTest, AnotherWorkspaceSeesNoTurnsAndNoPass) {
  ASSERT_TRUE(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, {{0, 10, "Speaker 1", 1.0}}));
  // Reading from the wrong workspace gives an empty success, while replacing from there is an
  // error.
  EXPECT_TRUE(SpeakerTurnRepository::list_for_meeting(pool(), b_, meeting_).value().empty());
  EXPECT_EQ(SpeakerTurnRepository::get_diarized_at(pool(), b_, meeting_).value(), std::nullopt);
}

// A failure in the middle of the pass (here a trigger on the diarized_at mark,
// as a full disk would) keeps the old turns and the old mark together.
TEST_F(SpeakerTurnRepositoryTest, AFailedPassKeepsTheOldTurnsAndMark) {
  const std::vector<SpeakerTurn> stored{{0, 10, "Speaker 1", 1.0}};
  ASSERT_TRUE(SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, stored));
  const auto diarized = SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value();
  // The trigger stops only the update of the mark; the statements on speaker_turns can still
  // succeed. The old turns therefore survive only if both belong to the same unit.
  exec("CREATE TRIGGER fail_mark BEFORE UPDATE OF diarized_at ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  auto r = SpeakerTurnRepository::replace_for_meeting(pool(), a_, meeting_, {{0, 5, "Speaker 9", {}}, {5, 9, "S", {}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("disk full"), std::string::npos) << r.error().message();
  // The error still carries SQLite's own codes beside the text, so a caller need not read the
  // message to learn the cause.
  EXPECT_TRUE(r.error().sqlite_codes());
  EXPECT_EQ(SpeakerTurnRepository::list_for_meeting(pool(), a_, meeting_).value(), stored);
  EXPECT_EQ(SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value(), diarized);
}

}  // namespace
}  // namespace pelko::database::repositories
