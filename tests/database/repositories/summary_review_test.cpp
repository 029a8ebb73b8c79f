/*
 * Checks the human review of a drafted summary: single blocks are approved, rejected, restored or
 * edited, and then the summary is approved as a whole. A review call reads the draft, decides, and
 * writes only if the draft and the cited segments still allow it. Several tests therefore hook the
 * SQL statements and change the database between those two moments. While learning is on, an
 * applied block change also stores one correction event, so tests look at sections, rev and event
 * count together. Approving the whole summary stores no event.
 */
#include <gtest/gtest.h>

#include "database/repositories/correction_event.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/statement_trace.hpp"
#include "database/repositories/summary_draft.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using records::BlockType;
using records::DraftSection;
using Repo = SummaryDraftRepository;

// Each test begins with a fresh draft at rev 1, made of five blocks in two sections, and with
// learning switched on.
class SummaryReviewTest : public RepositoryTest {
 protected:
  // The transcript has to be saved before the draft because the blocks cite its segment ids.
  // Segments 0 and 1 are each cited by two blocks and segment 2 only by b2, which matters where a
  // test counts lost sources.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(3), std::nullopt).value();
    segment_ids_ = segment_ids_of(meeting_);
    set_learning(true);
    // Blocks b0..b2 cite segments 0..2; "dup" appears twice, in two sections.
    sections_ = {{"Decisions",
                  {{"b0", records::BlockType::Heading1, "Budget", segment_ids_[0], {}, {}},
                   {"b1", records::BlockType::Bullet, "Ship v2", segment_ids_[1], {}, {}},
                   {"dup", records::BlockType::Text, "first dup", segment_ids_[0], {}, {}}}},
                 {"Next", {{"b2", records::BlockType::Bullet, "Write notes", segment_ids_[2], {}, {}},
                           {"dup", records::BlockType::Text, "second dup", segment_ids_[1], {}, {}}}}};
    summary_id_ = Repo::upsert_draft(pool(), a_, meeting_, sections_, std::string("llama3"), std::string("standard"),
                                     {})
                      .value();
  }
  // A failed save ends only this helper. The test is marked as failed but runs on.
  void set_learning(bool enabled) {
    LearningConfig config;
    config.enabled = enabled;
    ASSERT_TRUE(SettingsRepository::save_learning_config(pool(), a_, config));
  }
  // Without a draft this is an empty list, so tests that index into it rely on the draft from the
  // set-up.
  std::vector<records::DraftSection> stored() {
    auto d = Repo::get_draft(pool(), a_, meeting_).value();
    return d ? d->sections : std::vector<records::DraftSection>{};
  }
  // Reads without a filter, which works because the fixture stores a single summary.
  std::int64_t rev() { return count("SELECT rev FROM summaries"); }
  std::int64_t events() { return CorrectionEventRepository::count(pool(), a_).value(); }
  // Relies on list_recent putting the newest event first.
  CorrectionEvent last_event() { return CorrectionEventRepository::list_recent(pool(), a_, 1).value().at(0); }
  // Forces a block's stored status, as earlier review would have left it.
  void force(int section, int block, records::BlockStatus status) {
    auto s = stored();
    s[section].blocks[block].status = status;
    exec("UPDATE summaries SET sections = '" + records::write_sections(s).value() + "'");
  }

  std::string meeting_;
  std::vector<std::string> segment_ids_;
  std::vector<records::DraftSection> sections_;
  std::string summary_id_;
};

// The table pairs each of the four statuses with the three that can be asked for. Edited is not
// among the targets, as a block gets that status through edit_block.
TEST_F(SummaryReviewTest, BlockStatusChangesFollowTheTableAndRecordTheirEvents) {
  // The action is null exactly where the change is refused, because then there is no event to
  // compare it with.
  struct Case {
    records::BlockStatus from, to;
    bool applied;
    const char* action;
  };
  using S = records::BlockStatus;
  const Case cases[] = {
      {S::Draft, S::Approved, true, "approve"},   {S::Draft, S::Rejected, true, "reject"},
      {S::Draft, S::Draft, false, nullptr},       {S::Approved, S::Approved, false, nullptr},
      {S::Approved, S::Rejected, true, "reject"}, {S::Approved, S::Draft, false, nullptr},
      {S::Edited, S::Approved, true, "approve"},  {S::Edited, S::Rejected, true, "reject"},
      {S::Edited, S::Draft, false, nullptr},      {S::Rejected, S::Draft, true, "restore"},
      {S::Rejected, S::Approved, false, nullptr}, {S::Rejected, S::Rejected, false, nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} -> {}", c.from.token(), c.to.token());
    // Block b1 is at section 0, index 1. Setting its status anew makes each case independent of
    // the one before.
    force(0, 1, c.from);
    const std::int64_t rev_before = rev();
    const std::int64_t events_before = events();
    log::Capture capture;
    // Only a rejection passes a reason. For the other changes the event must hold none.
    const std::optional<std::string> reason =
        c.to == S::Rejected ? std::optional<std::string>("not decided") : std::nullopt;
    EXPECT_EQ(Repo::set_block_status(pool(), a_, meeting_, "b1", c.to, reason).value(), c.applied) << name;
    const auto after = stored();
    EXPECT_EQ(after[0].blocks[1].status, c.applied ? c.to : c.from) << name;
    EXPECT_EQ(after[0].blocks[1].content, "Ship v2") << name;
    // An applied change raises rev by exactly one, and a refused one leaves it, so other readers
    // of the draft are not disturbed for nothing.
    EXPECT_EQ(rev(), rev_before + (c.applied ? 1 : 0)) << name;
    if (!c.applied) {
      EXPECT_TRUE(capture.contains(fmt::format("set_block_status refused meeting_id={} block_id=b1 from={} to={} "
                                               "reason_code=illegal_transition",
                                               meeting_, c.from.token(), c.to.token())))
          << name;
      EXPECT_EQ(events(), events_before) << name;
      continue;
    }
    // Has to hold before last_event() is used, or the checks below would look at the event of an
    // earlier case.
    ASSERT_EQ(events(), events_before + 1) << name;
    const CorrectionEvent e = last_event();
    EXPECT_EQ(e.action.token(), c.action) << name;
    EXPECT_EQ(e.subject_kind, CorrectionSubjectKind::SummaryBlock);
    EXPECT_EQ(e.subject_id, "b1");
    EXPECT_EQ(e.original_text, std::string("Ship v2"));
    // Only an approval has a final text. A rejection or a restore records what the block said and
    // leaves the final text empty.
    EXPECT_EQ(e.final_text, c.to == S::Approved ? std::optional<std::string>("Ship v2") : std::nullopt) << name;
    EXPECT_EQ(e.reason, reason) << name;
    EXPECT_EQ(e.block_type, std::string("bullet"));
    EXPECT_EQ(e.section_title, std::string("Decisions"));
    // The template and the model are the ones given to upsert_draft, so an event can be understood
    // without looking up the draft.
    EXPECT_EQ(e.template_id, std::string("standard"));
    EXPECT_EQ(e.model, std::string("llama3"));
  }
  log::Capture capture;
  // The first call finds the draft but no such block. The second finds no draft at all, since b_
  // is in another workspace, and so logs the other reason.
  EXPECT_FALSE(Repo::set_block_status(pool(), a_, meeting_, "nope", S::Approved, {}).value());
  EXPECT_FALSE(Repo::set_block_status(pool(), b_, meeting_, "b1", S::Approved, {}).value());
  EXPECT_TRUE(capture.contains("reason_code=block_not_found"));
  EXPECT_TRUE(capture.contains("reason_code=summary_not_found"));
}

TEST_F(SummaryReviewTest, ApprovingABlockNeedsItsSegmentRejectingDoesNot) {
  // Soft-deletes the segment that b1 cites.
  exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + segment_ids_[1] + "'");
  log::Capture capture;
  EXPECT_FALSE(Repo::set_block_status(pool(), a_, meeting_, "b1", records::BlockStatus::Approved, {}).value());
  EXPECT_TRUE(capture.contains("set_block_status refused: cited segment no longer resolves meeting_id=" + meeting_ +
                               " block_id=b1 reason_code=unresolvable_source"));
  EXPECT_EQ(rev(), 1);
  // A rejection still goes through, so a block that has lost its source can be taken out of the
  // summary.
  EXPECT_TRUE(Repo::set_block_status(pool(), a_, meeting_, "b1", records::BlockStatus::Rejected, {}).value());
}

// A change between the read and the write (another window, a regeneration,
// a deleted segment) refuses the write at its gate, with no event.
TEST_F(SummaryReviewTest, ChangesBetweenReadAndWriteAreRefusedAtTheGate) {
  // The interference is SQL that runs in the middle of act, and log is the line that shows the
  // refusal came from the write and not from an earlier check.
  struct Case {
    const char* name;
    std::string interference;
    std::function<Result<bool>()> act;
    const char* log;
  };
  // The second case leaves rev alone, so there the write itself has to notice that the cited
  // segment is gone. A check of rev would not be enough.
  const std::vector<Case> cases{
      {"rev moved before an approval", "UPDATE summaries SET rev = rev + 1",
       [&] { return Repo::set_block_status(pool(), a_, meeting_, "b0", records::BlockStatus::Approved, {}); },
       "set_block_status refused at atomic write gate"},
      {"segment deleted before an approval",
       "UPDATE transcripts SET deleted_at = 'x' WHERE id = '" + segment_ids_[0] + "'",
       [&] { return Repo::set_block_status(pool(), a_, meeting_, "b0", records::BlockStatus::Approved, {}); },
       "set_block_status refused at atomic write gate"},
      {"rev moved before an edit", "UPDATE summaries SET rev = rev + 1",
       [&] { return Repo::edit_block(pool(), a_, meeting_, "b2", "new"); }, "edit_block refused at atomic write gate"},
  };
  for (const auto& c : cases) {
    // Brings back the segment that an earlier case deleted. The moved rev needs no reset, because
    // each call reads the current one.
    exec("UPDATE transcripts SET deleted_at = NULL");
    const auto before = stored();
    const std::int64_t events_before = events();
    bool interfered = false;
    log::Capture capture;
    // The trace lives only inside this lambda, so the hook is gone before the checks below run
    // their own statements.
    auto r = [&] {
      StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
        // When BEGIN is seen, the call has read the draft but not yet written it. The flag keeps
        // later transactions from interfering again.
        if (s.sql != "BEGIN" || interfered) return;
        // The change runs on a connection of its own, so the pool must be able to hand out a
        // second one while the first is in use.
        auto other = pool().acquire();
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->execute(c.interference));
        interfered = true;
      });
      return c.act();
    }();
    // A failed ASSERT in the hook leaves only the hook. This check catches that, and also a call
    // that never opened a transaction.
    ASSERT_TRUE(interfered) << c.name;
    EXPECT_FALSE(r.value()) << c.name;
    EXPECT_TRUE(capture.contains(c.log)) << c.name;
    // Compares the sections and not rev, since the interference may have moved rev itself.
    EXPECT_EQ(stored(), before) << c.name;
    EXPECT_EQ(events(), events_before) << c.name;
  }
}

TEST_F(SummaryReviewTest, EditsKeepTheFirstDraftedTextAndActOnTheFirstBlockWithTheId) {
  ASSERT_TRUE(Repo::edit_block(pool(), a_, meeting_, "dup", "edited once").value());
  ASSERT_TRUE(Repo::edit_block(pool(), a_, meeting_, "dup", "edited twice").value());
  auto s = stored();
  EXPECT_EQ(s[0].blocks[2].content, "edited twice");
  // The second edit keeps "first dup" as the original and does not replace it with "edited once",
  // so the drafted text survives repeated edits.
  EXPECT_EQ(s[0].blocks[2].original_content, std::string("first dup"));
  EXPECT_EQ(s[0].blocks[2].status, records::BlockStatus::Edited);
  // The second block with the same id, in the other section, must be exactly as it was drafted.
  EXPECT_EQ(s[1].blocks[1], sections_[1].blocks[1]);
  const auto recorded = CorrectionEventRepository::list_recent(pool(), a_, 10).value();
  for (const auto& e : recorded) {
    EXPECT_EQ(e.action, CorrectionAction::Edit);
    EXPECT_EQ(e.original_text, std::string("first dup"));
  }
  EXPECT_EQ(last_event().final_text, std::string("edited twice"));

  // The same text and the empty text are edits too.
  ASSERT_TRUE(Repo::edit_block(pool(), a_, meeting_, "b0", "Budget").value());
  ASSERT_TRUE(Repo::edit_block(pool(), a_, meeting_, "b1", "").value());
  s = stored();
  EXPECT_EQ(s[0].blocks[0].status, records::BlockStatus::Edited);
  EXPECT_EQ(s[0].blocks[1].content, "");
  // Two edits of "dup", one of b0 and one of b1 make four events, so an edit to the same text is
  // recorded too.
  EXPECT_EQ(events(), 4);

  // A rejected block is restored before it can be edited.
  ASSERT_TRUE(Repo::set_block_status(pool(), a_, meeting_, "b2", records::BlockStatus::Rejected, {}).value());
  log::Capture capture;
  EXPECT_FALSE(Repo::edit_block(pool(), a_, meeting_, "b2", "x").value());
  EXPECT_TRUE(capture.contains("edit_block refused: rejected blocks must be restored to draft first"));
  // Draft is the only status a rejected block can move to, so this is its way back to being
  // editable.
  ASSERT_TRUE(Repo::set_block_status(pool(), a_, meeting_, "b2", records::BlockStatus::Draft, {}).value());
  EXPECT_TRUE(Repo::edit_block(pool(), a_, meeting_, "b2", "x").value());
  EXPECT_EQ(stored()[1].blocks[0].status, records::BlockStatus::Edited);
}

// Two edits read the same rev; the second one writes first, from the hook
// between the first one's read and its write. One wins and records the one
// event; the other is refused.
TEST_F(SummaryReviewTest, TwoEditsFromTheSameRevision) {
  // Filled once the nested edit has returned, so the check below also proves that the hook ran.
  std::optional<Result<bool>> inner;
  auto outer = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      if (s.sql != "BEGIN" || inner) return;
      inner = Repo::edit_block(pool(), a_, meeting_, "b0", "second");
    });
    return Repo::edit_block(pool(), a_, meeting_, "b0", "first");
  }();
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->value());
  EXPECT_FALSE(outer.value());
  EXPECT_EQ(stored()[0].blocks[0].content, "second");
  // Both edits read rev 1. The nested one raised it to 2, so the outer write no longer matched and
  // did not raise it to 3.
  EXPECT_EQ(rev(), 2);
  EXPECT_EQ(events(), 1);
}

TEST_F(SummaryReviewTest, WithoutLearningNoEventAndAFailedEventUndoesTheBlockChange) {
  // Turning learning off stops the events only. The approval and the edit below must still be
  // applied.
  set_learning(false);
  ASSERT_TRUE(Repo::set_block_status(pool(), a_, meeting_, "b0", records::BlockStatus::Approved, {}).value());
  ASSERT_TRUE(Repo::edit_block(pool(), a_, meeting_, "b1", "changed").value());
  EXPECT_EQ(events(), 0);

  set_learning(true);
  const auto before = stored();
  const std::int64_t rev_before = rev();
  // The trigger makes every event insert fail. In SQLite, ABORT undoes just the failing statement
  // and leaves the transaction open, so the block change disappears only if it shares that
  // transaction and is rolled back with it.
  exec("CREATE TRIGGER fail_events BEFORE INSERT ON correction_events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = Repo::set_block_status(pool(), a_, meeting_, "b2", records::BlockStatus::Rejected, {});
  ASSERT_FALSE(failed);
  // A failed event is reported as an error, unlike a refusal, which is a success that carries
  // false.
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(failed.error().message().starts_with("database error: ")) << failed.error();
  // Tests the result itself without value(), because the edit must fail with an error here and not
  // just answer false.
  ASSERT_FALSE(Repo::edit_block(pool(), a_, meeting_, "b2", "x"));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(rev(), rev_before);
}

TEST_F(SummaryReviewTest, TheWholeSummaryIsApprovedOnlyWhenEveryKeptBlockIs) {
  auto approve = [&] { return Repo::approve_summary(pool(), a_, meeting_).value(); };
  log::Capture capture;
  ASSERT_TRUE(Repo::edit_block(pool(), a_, meeting_, "b0", "Budget 2027").value());
  // The id "dup" reaches only the first block that has it, so the one in the second section is
  // still a draft after this loop.
  for (const char* id : {"b1", "dup", "b2"}) {
    ASSERT_TRUE(Repo::set_block_status(pool(), a_, meeting_, id, records::BlockStatus::Approved, {}).value());
  }
  // One edited block, and the second "dup" still a draft.
  EXPECT_FALSE(approve());
  EXPECT_TRUE(capture.contains("approve_summary refused meeting_id=" + meeting_ +
                               " unapproved=2 reason_code=unapproved_blocks"));
  // An edited block needs its own approval. The edit alone does not count as one.
  ASSERT_TRUE(Repo::set_block_status(pool(), a_, meeting_, "b0", records::BlockStatus::Approved, {}).value());
  // Set by SQL because set_block_status would find the first "dup" and never this one.
  force(1, 1, records::BlockStatus::Rejected);  // a rejected block is left out

  const std::int64_t events_before = events();
  EXPECT_TRUE(approve());
  EXPECT_TRUE(capture.contains("summary approved by human reviewer meeting_id=" + meeting_ +
                               " summary_id=" + summary_id_));
  auto d = Repo::get_draft(pool(), a_, meeting_).value().value();
  EXPECT_EQ(d.status, records::SummaryStatus::Approved);
  EXPECT_EQ(d.approved_by, std::string("local-user"));
  // Approving the whole summary adds no correction event, even with learning on.
  EXPECT_EQ(events(), events_before);

  // Approving again renews the approval; a block change withdraws it.
  const auto first_approval = d.approved_at;
  EXPECT_TRUE(approve());
  // The two approvals follow each other closely, so approved_at has to be stored finely enough to
  // tell them apart.
  EXPECT_NE(Repo::get_draft(pool(), a_, meeting_).value()->approved_at, first_approval);
  EXPECT_FALSE(Repo::set_block_status(pool(), a_, meeting_, "b1", records::BlockStatus::Approved, {}).value());
  ASSERT_TRUE(Repo::set_block_status(pool(), a_, meeting_, "b1", records::BlockStatus::Rejected, {}).value());
  d = Repo::get_draft(pool(), a_, meeting_).value().value();
  // Rejecting one block puts the whole summary back to draft and clears both the time and the name
  // of the approval.
  EXPECT_EQ(d.status, records::SummaryStatus::Draft);
  EXPECT_FALSE(d.approved_at);
  EXPECT_FALSE(d.approved_by);
}

TEST_F(SummaryReviewTest, ApprovalRefusals) {
  auto approve = [&] { return Repo::approve_summary(pool(), a_, meeting_).value(); };
  // Approves the blocks by SQL, which also reaches the second "dup" and leaves the status of the
  // summary itself alone.
  auto all_approved = [&] {
    auto s = stored();
    for (auto& section : s) {
      for (auto& block : section.blocks) block.status = records::BlockStatus::Approved;
    }
    exec("UPDATE summaries SET sections = '" + records::write_sections(s).value() + "'");
  };
  log::Capture capture;
  EXPECT_FALSE(Repo::approve_summary(pool(), b_, meeting_).value());
  EXPECT_TRUE(capture.contains("approve_summary refused meeting_id=" + meeting_ + " reason_code=summary_not_found"));

  // A cited segment gone before the approval, and one gone between its check and its write.
  all_approved();
  // Only b2 cites this segment, so the log must count one unresolvable source. Segment 0 or 1
  // would have given two.
  exec("UPDATE transcripts SET deleted_at = 'x' WHERE id = '" + segment_ids_[2] + "'");
  EXPECT_FALSE(approve());
  EXPECT_TRUE(capture.contains("approve_summary refused: cited segment(s) no longer resolve meeting_id=" + meeting_ +
                               " unresolvable=1 reason_code=unresolvable_sources"));
  exec("UPDATE transcripts SET deleted_at = NULL");
  bool deleted = false;
  {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      // Waits for the approving UPDATE itself, which comes after the check of the cited segments.
      // The match is on the start of the statement, so rewording that SQL means changing this text
      // too.
      if (!s.sql.starts_with("UPDATE summaries SET status = 'approved'") || deleted) return;
      auto other = pool().acquire();
      ASSERT_TRUE(other);
      // Removes the row for good, where the other cases only mark it as deleted. Both have to
      // count as a lost source.
      ASSERT_TRUE((*other)->execute("DELETE FROM transcripts WHERE id = ?", segment_ids_[1]));
      deleted = true;
    });
    EXPECT_FALSE(approve());
  }
  // Without this check the test could not tell a refusal caused by the deletion from one where the
  // hook never fired.
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(capture.contains("approve_summary refused at atomic write gate meeting_id=" + meeting_ +
                               " reason_code=concurrent_change_or_unresolvable_sources"));
  // The refused write must not leave the summary half approved.
  EXPECT_EQ(Repo::get_draft(pool(), a_, meeting_).value()->status, records::SummaryStatus::Draft);

  // No blocks, or every block rejected: nothing to approve.
  for (const char* sections : {"[]", R"([{"title":"T","blocks":[{"id":"a","type":"text","content":"x",)"
                                     R"("source_chunk_id":"s","status":"rejected"}]}])"}) {
    // Replaces the stored sections directly, since the case needs a draft with nothing left to
    // approve.
    exec(fmt::format("UPDATE summaries SET sections = '{}'", sections));
    EXPECT_FALSE(approve()) << sections;
  }
  // The capture spans both passes, so this shows that the reason was logged at least once. The
  // refusal itself is checked in each pass.
  EXPECT_TRUE(capture.contains("approve_summary refused meeting_id=" + meeting_ + " reason_code=no_approvable_blocks"));
}

}  // namespace
}  // namespace pelko::database::repositories
