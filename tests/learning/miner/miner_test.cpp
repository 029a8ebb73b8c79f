// The deterministic rule miner: candidates from corrections in memory, and a
// pass over a real database.

#include "learning/miner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "database/repositories/learned_rule.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using repo::CorrectionAction;
using repo::CorrectionEvent;

// One event; `n` orders creation (and makes the id).
CorrectionEvent event(int n, std::string subject, CorrectionAction action, std::optional<std::string> original,
                      std::optional<std::string> final_text, std::optional<std::string> section = std::nullopt,
                      std::string meeting = "m1") {
  CorrectionEvent e;
  // Zero padding keeps ids in creation order when compared as text: 2 gives e002 and 12 gives
  // e012.
  e.id = fmt::format("e{:03}", n);
  e.meeting_id = std::move(meeting);
  e.subject_id = std::move(subject);
  e.action = action;
  e.original_text = std::move(original);
  e.final_text = std::move(final_text);
  e.section_title = std::move(section);
  // n fills the seconds, so it has to stay below 60 for a valid time.
  e.created_at = fmt::format("2026-12-17T08:00:{:02}", n);
  return e;
}

CorrectionEvent edit(int n, std::string subject, std::string original, std::string final_text) {
  return event(n, std::move(subject), CorrectionAction::Edit, std::move(original), std::move(final_text));
}

std::vector<std::string> signatures(const std::vector<MinedRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.signature);
  return out;
}

// In "Yeni aksiyon listesi" the outer words stay and one word changes, which yields
// aksiyon=>takip. The third edit has context on one side only and still counts, so three blocks
// give support 3.
TEST(DeterministicMiner, ATermReplacedInThreeBlocksBecomesOneGlobalRule) {
  const std::vector<CorrectionEvent> events = {
      edit(1, "b1", "Yeni aksiyon listesi", "Yeni takip listesi"),
      edit(2, "b2", "Bir aksiyon daha", "Bir takip daha"),
      edit(3, "b3", "aksiyon maddesi", "takip maddesi"),
  };
  // The second argument is the least support a rule needs, the third the signatures that are
  // already taken.
  auto rules = mine_rule_candidates(events, 3, {});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0], (MinedRule{records::RuleScope{}, "term_substitution|global|aksiyon=>takip",
                                 "Say \"takip\" rather than \"aksiyon\".", {"e001", "e002", "e003"}, 3,
                                 records::RuleKind::TermSubstitution}));
  // Support 3 misses a minimum of 4, and a taken signature removes the candidate even with enough
  // support.
  EXPECT_TRUE(mine_rule_candidates(events, 4, {}).empty());
  EXPECT_TRUE(mine_rule_candidates(events, 3, {"term_substitution|global|aksiyon=>takip"}).empty());
}

TEST(DeterministicMiner, EditsThatAreNoShortSubstitutionGiveNothing) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  };
  // The last pair keeps one word of four, "alpha", and replaces the other three, which leaves too
  // little in common to call it a substitution.
  const Case cases[] = {
      {"one word into another: no unchanged context", "aksiyon", "takip"},
      {"only deletes words", "ship the v2 build", "ship the build"},
      {"only inserts words", "ship the build", "ship the v2 build"},
      {"four changed words", "we ship a b c d today", "we ship w x y z today"},
      {"differs only in case and punctuation", "Ship it, now!", "ship it now"},
      {"less than half unchanged", "alpha beta gamma delta", "alpha x y z"},
  };
  for (const auto& c : cases) {
    std::vector<CorrectionEvent> events;
    // Three separate blocks against a minimum of 1, so a lack of support cannot be the reason for
    // an empty result.
    for (int i = 0; i < 3; ++i) events.push_back(edit(i, fmt::format("b{}", i), c.from, c.to));
    EXPECT_TRUE(mine_rule_candidates(events, 1, {}).empty()) << c.name;
  }
}

// A subject is a block within its meeting. The two edits of b1 count once, through the later one,
// so the support is 2 and the evidence names e002 instead of e001.
TEST(DeterministicMiner, OnlyTheLatestEventOfASubjectCounts) {
  std::vector<CorrectionEvent> events = {
      edit(1, "b1", "the aksiyon list", "the takip list"),
      edit(2, "b1", "the aksiyon list", "the takip list"),  // the same block twice
      edit(3, "b2", "one aksiyon here", "one takip here"),
  };
  auto rules = mine_rule_candidates(events, 2, {});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].evidence, (std::vector<std::string>{"e002", "e003"}));
  // A restore after the edit leaves the block's edit out.
  events.push_back(event(4, "b1", CorrectionAction::Restore, std::nullopt, std::nullopt));
  // The latest event of b1 is now the restore, which leaves b2 alone with support 1 against a
  // minimum of 2.
  EXPECT_TRUE(mine_rule_candidates(events, 2, {}).empty());
  // The same block id in another meeting is another subject.
  events.push_back(event(5, "b1", CorrectionAction::Edit, "an aksiyon item", "an takip item", std::nullopt, "m2"));
  // The edit of b1 in m2 joins that of b2 in m1, so support is back at 2, while the restored b1 of
  // m1 stays out.
  EXPECT_EQ(mine_rule_candidates(events, 2, {}).size(), 1u);
}

// Risks has three rejected blocks and reaches the minimum of 3, while Notes has one and does not.
// The restored block b5 is no decision: it neither adds support nor counts as a kept block.
TEST(DeterministicMiner, ASectionWhoseDecidedBlocksWereAllRejectedIsDropped) {
  auto reject = [](int n, std::string subject, std::string section) {
    return event(n, std::move(subject), CorrectionAction::Reject, "text", std::nullopt, std::move(section));
  };
  std::vector<CorrectionEvent> events = {reject(1, "b1", "Risks"), reject(2, "b2", "Risks"),
                                         reject(3, "b3", "Risks"), reject(4, "b4", "Notes"),
                                         event(5, "b5", CorrectionAction::Restore, "t", std::nullopt, "Risks")};
  auto rules = mine_rule_candidates(events, 3, {});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0], (MinedRule{records::RuleScope::Section{"Risks"}, "section_rejection|section:Risks|drop",
                                 "Leave the \"Risks\" section empty unless the transcript clearly supports it.",
                                 {"e001", "e002", "e003"}, 3, records::RuleKind::SectionPreference}));
  // One kept block of the section blocks the rule.
  events.push_back(event(6, "b6", CorrectionAction::Approve, "t", "t", "Risks"));
  // The three rejections are still there, but the approved b6 means the section is not rejected as
  // a whole.
  EXPECT_TRUE(mine_rule_candidates(events, 3, {}).empty());
  // Candidates of both kinds come out ordered by signature.
  events.pop_back();
  // The approval has been removed, so the Risks rule is possible again. Numbers 10 to 12 and
  // subjects t0 to t2 keep these edits apart from the events above.
  for (int i = 0; i < 3; ++i) events.push_back(edit(10 + i, fmt::format("t{}", i), "zz aa zz", "zz bb zz"));
  // With a minimum of 0 the single rejection in Notes is enough too. Sorting by signature puts
  // section_rejection before term_substitution, and Notes before Risks.
  EXPECT_EQ(signatures(mine_rule_candidates(events, 0, {})),
            (std::vector<std::string>{"section_rejection|section:Notes|drop", "section_rejection|section:Risks|drop",
                                      "term_substitution|global|aa=>bb"}));
}

class MiningPassTest : public repo::RepositoryTest {
 protected:
  // The base SetUp opens the way for pool() and a_. The meeting is stored first because the
  // correction events refer to it.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = repo::TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), std::nullopt).value();
  }
  // Subjects are built from the replaced word and the index, as in block-ship-0, so calls with
  // different words add to each other instead of replacing earlier edits. The sentence "we ship
  // today" keeps two of its three words, enough context for a substitution.
  void append_edits(int n, const std::string& from, const std::string& to) {
    for (int i = 0; i < n; ++i) {
      // A failed assertion leaves this helper but not the calling test, which would go on with
      // fewer events.
      auto tx = pool().begin();
      ASSERT_TRUE(tx);
      const std::string subject = fmt::format("block-{}-{}", from, i);
      const std::string original = "we " + from + " today";
      const std::string final_text = "we " + to + " today";
      repo::NewCorrectionEvent e;
      e.meeting_id = meeting_;
      e.subject_id = subject;
      e.action = CorrectionAction::Edit;
      e.original_text = original;
      e.final_text = final_text;
      ASSERT_TRUE(repo::CorrectionEventRepository::append(**tx, a_, e));
      ASSERT_TRUE(tx->commit());
    }
  }
  // Saves the whole config, so passing {} brings back the defaults rather than changing one
  // setting.
  void set_learning(repo::LearningConfig config) {
    ASSERT_TRUE(repo::SettingsRepository::save_learning_config(pool(), a_, config));
  }
  std::string meeting_;
};

TEST_F(MiningPassTest, APassCreatesEachNewPatternOnceAndOnlyWhileLearningIsOn) {
  append_edits(3, "ship", "deliver");
  repo::LearningConfig off;
  // Three matching edits are already stored, so the 0 below comes from the switch and not from
  // missing support.
  off.enabled = false;
  set_learning(off);
  EXPECT_EQ(mine_learned_rules(pool(), a_).value(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learned_rules"), 0);

  set_learning({});
  log::Capture capture;
  EXPECT_EQ(mine_learned_rules(pool(), a_).value(), 1u);
  EXPECT_TRUE(capture.contains("Mining pass created 1 rule(s)"));
  EXPECT_EQ(text("SELECT status FROM learned_rules"), std::string("active"));  // support 3 under auto-activation
  EXPECT_EQ(text("SELECT origin FROM learned_rules"), std::string("mined_deterministic"));
  EXPECT_EQ(text("SELECT rule_text FROM learned_rules"), std::string("Say \"deliver\" rather than \"ship\"."));
  // The signature is now taken: a second pass creates nothing.
  EXPECT_EQ(mine_learned_rules(pool(), a_).value(), 0u);

  // Without auto-activation a new rule waits for the user.
  repo::LearningConfig manual;
  manual.autoActivate = false;
  set_learning(manual);
  // The ship pattern is still in the window but its signature is taken, so the next pass counts
  // the fix pattern alone.
  append_edits(3, "fix", "repair");
  EXPECT_EQ(mine_learned_rules(pool(), a_).value(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learned_rules WHERE status = 'proposed'"), 1);

  // Another workspace sees none of these corrections.
  EXPECT_EQ(mine_learned_rules(pool(), b_).value(), 0u);
}

// Passes that read the existing signatures before either stored its rules:
// the later insert of a rule finds the earlier one and stores nothing, so
// each rule is stored once and counted by the pass that stored it.
TEST_F(MiningPassTest, TwoPassesStartedAtOnceStoreEachRuleOnce) {
  append_edits(3, "ship", "deliver");
  append_edits(3, "fix", "repair");
  // Candidates are computed once and then stored twice, which imitates two passes that both read
  // before either wrote.
  const auto events = repo::CorrectionEventRepository::list_recent(pool(), a_, kMiningWindow).value();
  const auto candidates = mine_rule_candidates(events, 3, {});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(persist_mined_rules(pool(), a_, candidates, records::RuleOrigin::MinedDeterministic, {}, ""), 2u);
  EXPECT_EQ(persist_mined_rules(pool(), a_, candidates, records::RuleOrigin::MinedDeterministic, {}, ""), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learned_rules"), 2);

  // The same, run as whole passes on threads of their own.
  exec("DELETE FROM learned_rules");
  // One slot per pass. Each thread writes to its own element, so the vector needs no lock.
  std::vector<std::size_t> created(4);
  {
    // The threads are joined when this vector is destroyed at the end of the block, so the counts
    // below are read after the passes have finished.
    std::vector<std::jthread> passes;
    // A failed pass records 99, which makes the sum below miss 2 instead of passing for a pass
    // that created nothing.
    for (auto& n : created) passes.emplace_back([&] { n = mine_learned_rules(pool(), a_).value_or(99); });
  }
  // How the two rules are split among the passes depends on timing; only the sum is fixed.
  EXPECT_EQ(created[0] + created[1] + created[2] + created[3], 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learned_rules"), 2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT signature) FROM learned_rules"), 2);
}

// The two failures differ in reach: a refused insert costs one rule and a log line, while a failed
// read of the corrections ends the pass with an error.
TEST_F(MiningPassTest, AFailedReadIsTheErrorAndAFailedInsertSkipsOnlyThatRule) {
  append_edits(3, "alpha", "beta");
  append_edits(3, "gamma", "delta");
  append_edits(3, "omega", "psi");
  // RAISE(ABORT) makes SQLite fail the insert whose signature contains gamma, here gamma=>delta,
  // and leaves other inserts alone.
  exec("CREATE TRIGGER refuse_gamma BEFORE INSERT ON learned_rules WHEN NEW.signature LIKE '%gamma%' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  log::Capture capture;
  // Candidates come sorted by signature, alpha, gamma, omega, so a count of 2 shows that the pass
  // went on to omega after the refusal.
  EXPECT_EQ(mine_learned_rules(pool(), a_).value(), 2u);
  EXPECT_TRUE(capture.contains("Failed to persist a mined rule: database error:"));

  // Without the table the corrections cannot be read, so the pass fails before it has any
  // candidates.
  exec("DROP TABLE correction_events");
  auto failed = mine_learned_rules(pool(), a_);
  ASSERT_FALSE(failed);
  // rfind with start position 0 can match only at the beginning, so this is a test of the prefix.
  EXPECT_EQ(failed.error().message().rfind("database error: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace pelko::learning
