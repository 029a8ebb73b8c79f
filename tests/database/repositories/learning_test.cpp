/*
 * Checks that correction events and learned rules are stored, read back and changed as their
 * repositories promise, against a database filled through those same repositories. Events need a
 * meeting, so the fixture saves one first, and each event is appended inside a transaction that
 * the test commits or drops. Rules are created through a helper and then inspected column by
 * column with raw SQL, because what is stored matters as much as what the calls return. Raw
 * updates also put in states that the repositories refuse to write, such as unknown tokens. Log
 * lines are captured and compared, so changing their wording breaks these tests.
 */
#include <gtest/gtest.h>

#include "database/repositories/correction_event.hpp"
#include "database/repositories/learned_rule.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/statement_trace.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using records::RuleKind;
using records::RuleOrigin;
using records::RuleScope;
using records::RuleStatus;

class LearningRepositoriesTest : public RepositoryTest {
 protected:
  // The base fixture goes first because the pool and the workspace context used on the next line
  // come from it. The meeting belongs to workspace a_, which is also the one append() writes
  // under.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), std::nullopt).value();
  }
  // Appends one event in a transaction of its own, committed or not.
  std::string append(CorrectionAction action, bool commit = true, const std::string* meeting = nullptr) {
    // With commit set to false, the transaction goes out of scope uncommitted when this method
    // returns and the event goes with it. The id is still returned, so a test can look for the row
    // that should not exist.
    auto tx = pool().begin();
    EXPECT_TRUE(tx);
    NewCorrectionEvent e;
    e.meeting_id = meeting ? *meeting : meeting_;
    e.subject_kind = CorrectionSubjectKind::ActionItem;
    e.subject_id = "item-1";
    e.action = action;
    e.original_text = "drafted";
    // Only an edit carries a replacement text; for other actions final_text stays unset.
    if (action == CorrectionAction::Edit) e.final_text = "edited";
    e.source_chunk_id = "s0";
    auto id = CorrectionEventRepository::append(**tx, a_, e);
    EXPECT_TRUE(id) << id.error().message();
    if (commit) {
      EXPECT_TRUE(tx->commit());
    }
    return id.value_or("");
  }
  // The evidence list and the signature start out empty; a test that needs them assigns them on
  // the returned value before calling create().
  NewLearnedRule rule(std::string text, records::RuleOrigin origin = records::RuleOrigin::UserAuthored, std::int64_t support = 0) {
    return NewLearnedRule{records::RuleScope(), records::RuleKind::Style, std::move(text), origin, support, {}, std::nullopt};
  }
  // Creation has three outcomes: an error, a success without an id, and a success with one. The
  // first two fail the test with different messages, and both return an empty string so that the
  // test can go on.
  std::string create(const NewLearnedRule& r, const LearningConfig& policy = {}) {
    auto id = LearnedRuleRepository::create(pool(), a_, r, policy);
    EXPECT_TRUE(id && *id) << (id ? "not stored" : id.error().message());
    return id && *id ? **id : "";
  }
  // SQL quote() turns the value into a literal: text comes back in single quotes, a null as the
  // bare word NULL and a number without quotes. Expected values therefore look like "'active'" or
  // "1", and a result can be pasted unchanged into a later UPDATE.
  std::string rule_column(const std::string& id, const std::string& column) {
    return text("SELECT quote(" + column + ") FROM learned_rules WHERE id = '" + id + "'").value_or("");
  }

  std::string meeting_;
};

TEST_F(LearningRepositoriesTest, AnEventCommitsOrVanishesWithTheCallersTransaction) {
  log::Capture capture;
  const std::string kept = append(CorrectionAction::Edit);
  const std::string lost = append(CorrectionAction::Reject, /*commit=*/false);
  EXPECT_EQ(CorrectionEventRepository::count(pool(), a_).value(), 1);
  // The id is one that append() really handed out, so an empty result shows that the row was
  // rolled back, not that the id was malformed.
  EXPECT_TRUE(CorrectionEventRepository::list_by_ids(pool(), a_, {lost}).value().empty());
  EXPECT_TRUE(capture.contains("correction event appended meeting_id=" + meeting_ + " event_id=" + kept +
                               " subject=action_item action=edit"));

  auto events = CorrectionEventRepository::list_recent(pool(), a_, 10).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, kept);
  EXPECT_EQ(events[0].action, CorrectionAction::Edit);
  EXPECT_EQ(events[0].subject_kind, CorrectionSubjectKind::ActionItem);
  EXPECT_EQ(events[0].original_text, std::string("drafted"));
  EXPECT_EQ(events[0].final_text, std::string("edited"));
  EXPECT_FALSE(events[0].reason);
  // These columns are checked with SQL in one condition: a fresh event has revision 1, no updater,
  // no deletion mark and equal creation and update times.
  EXPECT_EQ(count("SELECT COUNT(*) FROM correction_events WHERE rev = 1 AND updated_by IS NULL AND deleted_at IS "
                  "NULL AND created_at = updated_at AND source_chunk_id = 's0'"),
            1);
  // The comparison is on the dumped text, so it fixes the order of the keys as well as their
  // values, and requires an absent reason to appear as null instead of being dropped.
  EXPECT_EQ(to_json(CorrectionEvidenceItem::from_event(events[0])).dump(),
            R"({"id":")" + kept + R"(","meeting_id":")" + meeting_ +
                R"(","action":"edit","original_text":"drafted","final_text":"edited","reason":null,"created_at":")" +
                events[0].created_at + R"("})");

  // Another workspace sees none of them.
  EXPECT_EQ(CorrectionEventRepository::count(pool(), b_).value(), 0);
  EXPECT_TRUE(CorrectionEventRepository::list_recent(pool(), b_, 10).value().empty());
  EXPECT_TRUE(CorrectionEventRepository::list_by_ids(pool(), b_, {kept}).value().empty());
}

TEST_F(LearningRepositoriesTest, RecentEventsAreNewestFirstAndALimitBelowOneGivesNone) {
  for (CorrectionAction a : {CorrectionAction::Approve, CorrectionAction::Restore, CorrectionAction::Reject}) append(a);
  // Events appended in quick succession could share a time, so distinct ones are set. The order of
  // the times, approve, reject, restore, differs from the order of insertion, approve, restore,
  // reject; with a limit of 2 the right answer is restore, then reject, while insertion order
  // would put reject first.
  exec("UPDATE correction_events SET created_at = CASE action WHEN 'approve' THEN '2026-01-01T00:00:00+00:00' "
       "WHEN 'restore' THEN '2026-01-03T00:00:00+00:00' ELSE '2026-01-02T00:00:00+00:00' END");
  auto events = CorrectionEventRepository::list_recent(pool(), a_, 2).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].action, CorrectionAction::Restore);
  EXPECT_EQ(events[1].action, CorrectionAction::Reject);
  EXPECT_TRUE(CorrectionEventRepository::list_recent(pool(), a_, 0).value().empty());
  // SQLite itself reads a negative LIMIT as no limit, so passing -5 straight through would return
  // all three events instead of none.
  EXPECT_TRUE(CorrectionEventRepository::list_recent(pool(), a_, -5).value().empty());

  // A stored token outside the vocabulary fails the whole read.
  exec("UPDATE correction_events SET action = 'Approve' WHERE action = 'approve'");
  auto bad = CorrectionEventRepository::list_recent(pool(), a_, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown correction token in database: Approve");
  // The action is put right in the same statement that spoils the subject kind, so the second
  // error can only come from the subject kind.
  exec("UPDATE correction_events SET action = 'approve', subject_kind = 'block' WHERE action = 'Approve'");
  EXPECT_EQ(CorrectionEventRepository::list_recent(pool(), a_, 10).error().message(),
            "unknown correction token in database: block");
}

// Evidence of 1,200 ids is read in statements of 500, 500 and 200 ids; ids
// of events gone with their meeting are simply missing.
TEST_F(LearningRepositoriesTest, EvidenceIsReadInChunksOf500AndMissingIdsAreSkipped) {
  const std::string other = TranscriptsRepository::save_transcript(pool(), a_, "Gone", segments(1), std::nullopt).value();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(append(CorrectionAction::Approve));
  const std::string doomed = append(CorrectionAction::Reject, true, &other);
  ids.push_back(doomed);
  // Three live ids and the doomed one are already in the list, so 1,196 made-up ids bring it to
  // 1,200.
  for (int i = static_cast<int>(ids.size()); i < 1200; ++i) ids.push_back(fmt::format("missing-{}", i));
  exec("DELETE FROM meetings WHERE id = '" + other + "'");

  std::vector<int> chunks;
  // The trace lives only inside this lambda, so it observes the one read and is gone before the
  // checks below.
  auto events = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      if (s.sql.find("FROM correction_events WHERE workspace_id = ? AND id IN (") != std::string::npos) {
        // One bound parameter is the workspace id and the rest are event ids: 501 parameters count
        // as a chunk of 500.
        chunks.push_back(s.parameters - 1);
      }
    });
    return CorrectionEventRepository::list_by_ids(pool(), a_, ids);
  }();
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(chunks, (std::vector<int>{500, 500, 200}));
  ASSERT_EQ(events->size(), 3u);
  for (const auto& e : *events) EXPECT_NE(e.id, doomed);
  EXPECT_TRUE(CorrectionEventRepository::list_by_ids(pool(), a_, {}).value().empty());
}

TEST_F(LearningRepositoriesTest, RulesAreBornTrimmedWithTheStatusTheirOriginEarns) {
  log::Capture capture;
  // The results below show how this policy acts: deterministic mining starts active with support 3
  // but only proposed with support 2, and a rule mined by a language model stays proposed even
  // with support 9. A rule written by the user is active with support 0.
  const LearningConfig policy{true, true, 3, false};
  const std::string user = create(rule("  Say \"customer\"\t"), policy);
  const std::string strong = create(rule("Short bullets", records::RuleOrigin::MinedDeterministic, 3), policy);
  const std::string weak = create(rule("Short bullets", records::RuleOrigin::MinedDeterministic, 2), policy);
  const std::string llm = create(rule("Formal tone", records::RuleOrigin::MinedLlm, 9), policy);
  EXPECT_TRUE(capture.contains("learned rule created rule_id=" + strong +
                               " origin=mined_deterministic status=active support=3"));

  EXPECT_EQ(rule_column(user, "rule_text"), "'Say \"customer\"'");
  // Comparing two booleans checks both directions at once: a proposed rule must have null
  // activation columns, and an active one must have them filled.
  for (const auto& [id, status] : {std::pair{user, "active"}, {strong, "active"}, {weak, "proposed"}, {llm, "proposed"}}) {
    EXPECT_EQ(rule_column(id, "status"), fmt::format("'{}'", status)) << id;
    EXPECT_EQ(rule_column(id, "activated_at") == "NULL", std::string(status) == "proposed") << id;
    EXPECT_EQ(rule_column(id, "activated_by") == "NULL", std::string(status) == "proposed") << id;
    EXPECT_EQ(rule_column(id, "evidence"), "'[]'") << id;
    EXPECT_EQ(rule_column(id, "rev"), "1") << id;
  }

  // The last case ends in U+3000, the ideographic space, so trimming has to know Unicode blanks
  // and not just ASCII ones.
  for (const char* blank : {"", "   ", "\t\n\u3000"}) {
    auto refused = LearnedRuleRepository::create(pool(), a_, rule(blank), policy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "rule text must not be blank");
  }
  // Still the four rules from above, so the refused texts left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM learned_rules"), 4);

  // Listed proposed first, then active, each by id; the active list alone.
  auto listed = LearnedRuleRepository::list(pool(), a_).value();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].status, records::RuleStatus::Proposed);
  EXPECT_EQ(listed[1].status, records::RuleStatus::Proposed);
  EXPECT_LT(listed[0].id, listed[1].id);
  EXPECT_EQ(listed[2].status, records::RuleStatus::Active);
  EXPECT_EQ(LearnedRuleRepository::list_active(pool(), a_).value().size(), 2u);
  EXPECT_TRUE(LearnedRuleRepository::list(pool(), b_).value().empty());
}

TEST_F(LearningRepositoriesTest, StatusChangesFollowTheLifecycle) {
  // Under the default policy this origin starts as proposed, which the first step below relies on.
  const std::string id = create(rule("Short bullets", records::RuleOrigin::MinedLlm));
  struct Step {
    records::RuleStatus to;
    bool applied;
    const char* log;
  };
  // The steps run in order on one rule, each starting from the status the one before left. A
  // refused step changes nothing, so after the first three the rule is still active and can be
  // dismissed, and a dismissed rule can be made active again.
  const Step steps[] = {
      {records::RuleStatus::Active, true, "learned rule status changed rule_id={} from=proposed to=active"},
      {records::RuleStatus::Active, false, "set_status refused rule_id={} from=active to=active reason_code=illegal_transition"},
      {records::RuleStatus::Proposed, false, "set_status refused rule_id={} from=active to=proposed reason_code=illegal_transition"},
      {records::RuleStatus::Dismissed, true, "learned rule status changed rule_id={} from=active to=dismissed"},
      {records::RuleStatus::Dismissed, false, "set_status refused rule_id={} from=dismissed to=dismissed reason_code=illegal_transition"},
      {records::RuleStatus::Active, true, "learned rule status changed rule_id={} from=dismissed to=active"},
  };
  std::string last_activation;
  for (const auto& s : steps) {
    // A fresh capture for each step keeps a line logged by an earlier step from satisfying this
    // one.
    log::Capture capture;
    EXPECT_EQ(LearnedRuleRepository::set_status(pool(), a_, id, s.to).value(), s.applied) << s.log;
    EXPECT_TRUE(capture.contains(fmt::format(fmt::runtime(s.log), id))) << s.log;
    const std::string status = rule_column(id, "status");
    // Activation data exists exactly while the rule is active, so dismissing must clear both
    // columns.
    EXPECT_EQ(rule_column(id, "activated_at") != "NULL", status == "'active'") << s.log;
    EXPECT_EQ(rule_column(id, "activated_by") != "NULL", status == "'active'") << s.log;
    if (s.applied && s.to == records::RuleStatus::Active) {
      // Reactivation must record a new time, not bring back the old one. The first activation
      // passes trivially, since last_activation is still empty.
      EXPECT_NE(rule_column(id, "activated_at"), last_activation) << s.log;
      last_activation = rule_column(id, "activated_at");
    }
  }

  log::Capture capture;
  EXPECT_FALSE(LearnedRuleRepository::set_status(pool(), a_, "no-such-rule", records::RuleStatus::Active).value());
  // Going from active to dismissed is a legal change, so only the foreign workspace can be the
  // cause of this refusal.
  EXPECT_FALSE(LearnedRuleRepository::set_status(pool(), b_, id, records::RuleStatus::Dismissed).value());
  EXPECT_TRUE(capture.contains("set_status refused rule_id=no-such-rule reason_code=rule_not_found"));
}

// The status change is gated on the status it read: a change made between
// its read and its write is not overwritten, and no change is logged.
TEST_F(LearningRepositoriesTest, AStatusChangeLosesToAChangeMadeAfterItsRead) {
  const std::string id = create(rule("Short bullets", records::RuleOrigin::MinedLlm));
  log::Capture capture;
  bool interfered = false;
  auto applied = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      // The interfering statement starts with the same words as the one being watched for. The
      // flag is therefore set before it is sent, so that the callback cannot set itself off again
      // or interfere twice.
      if (!s.sql.starts_with("UPDATE learned_rules SET status") || interfered) return;
      interfered = true;
      // The competing change uses its own connection from the pool, like a second caller, and
      // slips in just before the repository's own write takes effect.
      auto other = pool().acquire();
      ASSERT_TRUE(other);
      ASSERT_TRUE((*other)->execute("UPDATE learned_rules SET status = 'dismissed', rev = rev + 1"));
    });
    return LearnedRuleRepository::set_status(pool(), a_, id, records::RuleStatus::Active);
  }();
  ASSERT_TRUE(interfered);
  // Losing the race is an ordinary false result, not an error; value() would not be usable
  // otherwise.
  EXPECT_FALSE(applied.value());
  EXPECT_EQ(rule_column(id, "status"), "'dismissed'");
  EXPECT_FALSE(capture.contains("learned rule status changed"));
  EXPECT_TRUE(capture.contains("set_status refused at atomic write gate rule_id=" + id));
}

TEST_F(LearningRepositoriesTest, RewordingDeletionSignaturesAndEvidence) {
  NewLearnedRule mined = rule("Use \"client\"", records::RuleOrigin::MinedDeterministic, 3);
  mined.signature = "term:client";
  mined.evidence = {"e1", "e2"};
  const std::string id = create(mined);
  NewLearnedRule dismissed = rule("Formal", records::RuleOrigin::MinedLlm);
  dismissed.signature = "style:formal";
  const std::string other = create(dismissed);
  // This rule stays dismissed so that the checks below can show that dismissal keeps a signature
  // in the list, whereas deletion removes it.
  ASSERT_TRUE(LearnedRuleRepository::set_status(pool(), a_, other, records::RuleStatus::Dismissed).value());

  EXPECT_TRUE(LearnedRuleRepository::update_text(pool(), a_, id, "  Say \"client\" ").value());
  EXPECT_EQ(rule_column(id, "rule_text"), "'Say \"client\"'");
  EXPECT_EQ(rule_column(id, "status"), "'active'");
  // Blank text is an error, while an unknown rule id on the next line is merely a false result.
  EXPECT_EQ(LearnedRuleRepository::update_text(pool(), a_, id, " ").error(), blank_rule_text());
  EXPECT_FALSE(LearnedRuleRepository::update_text(pool(), a_, "no-such-rule", "x").value());

  EXPECT_EQ(LearnedRuleRepository::evidence_ids(pool(), a_, id).value(), (std::vector<std::string>{"e1", "e2"}));
  auto signatures = LearnedRuleRepository::existing_signatures(pool(), a_).value();
  // The call is not held to an order, so the result is sorted before it is compared.
  std::sort(signatures.begin(), signatures.end());
  EXPECT_EQ(signatures, (std::vector<std::string>{"style:formal", "term:client"}));

  // Unreadable evidence is no evidence.
  for (const char* stored : {"'not json'", "'[1,2]'", "'{\"a\":1}'", "NULL"}) {
    exec(fmt::format("UPDATE learned_rules SET evidence = {} WHERE id = '{}'", stored, id));
    EXPECT_TRUE(LearnedRuleRepository::evidence_ids(pool(), a_, id).value().empty()) << stored;
  }

  log::Capture capture;
  EXPECT_TRUE(LearnedRuleRepository::soft_delete(pool(), a_, id).value());
  EXPECT_FALSE(LearnedRuleRepository::soft_delete(pool(), a_, id).value());
  EXPECT_TRUE(capture.contains("soft_delete found nothing to delete rule_id=" + id + " reason_code=rule_not_found"));
  EXPECT_EQ(LearnedRuleRepository::existing_signatures(pool(), a_).value(), std::vector<std::string>{"style:formal"});
  // The rule was active when it was deleted, so dismissing it would have been legal; the deletion
  // alone makes this false.
  EXPECT_FALSE(LearnedRuleRepository::set_status(pool(), a_, id, records::RuleStatus::Dismissed).value());
  EXPECT_FALSE(LearnedRuleRepository::update_text(pool(), a_, id, "x").value());
}

TEST_F(LearningRepositoriesTest, AnUnknownStoredTokenFailsTheWholeList) {
  const std::string id = create(rule("Short bullets"));
  for (const auto& [column, value] : {std::pair{"scope", "template:"}, {"scope", "Global"}, {"kind", "Style"},
                                      {"status", "activ"}, {"origin", "user"}}) {
    // The saved value is already a quoted literal, so it goes back below without added quotes,
    // whereas the bad value needs them. The updates have no WHERE clause, which works because the
    // table holds a single rule.
    const std::string old = rule_column(id, column);
    exec(fmt::format("UPDATE learned_rules SET {} = '{}'", column, value));
    auto listed = LearnedRuleRepository::list(pool(), a_);
    ASSERT_FALSE(listed) << column << "=" << value;
    EXPECT_EQ(listed.error().message(), fmt::format("unknown learned-rule token in database: {}", value));
    exec(fmt::format("UPDATE learned_rules SET {} = {}", column, old));
  }
  // With every column restored the list reads again, so no earlier bad value was left behind to
  // cause a later failure.
  EXPECT_TRUE(LearnedRuleRepository::list(pool(), a_));
}

}  // namespace
}  // namespace pelko::database::repositories
