/*
 * Exercises the action item repository on a live SQLite database: storing generated drafts, moving
 * items through review, editing them and listing them in pages. The fixture saves one meeting with
 * three segments and switches learning on, so a text edit or status change leaves a correction
 * event to count. Outcomes are checked through the returned value, raw SQL on the stored row and
 * captured log lines. Races are staged with a statement trace that makes a competing write when it
 * sees the first call's BEGIN. A change refused for its state or revision returns false, while an
 * unknown meeting or a database failure returns an error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "database/repositories/action_item.hpp"
#include "database/repositories/correction_event.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/statement_trace.hpp"
#include "database/repositories/summary_draft.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using Repo = ActionItemRepository;
using records::FieldPatch;

class ActionItemRepositoryTest : public RepositoryTest {
 protected:
  // The base set-up has to come first, as the calls after it go through the pool and caller that
  // the base class supplies. The segment ids are read back from the saved meeting because the save
  // generates them.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(3), std::nullopt).value();
    segment_ids_ = segment_ids_of(meeting_);
    set_learning(true);
  }
  // A failed ASSERT leaves this helper only. Called from SetUp it still keeps the test body from
  // running, but called from a test body it marks the failure and lets the test go on.
  void set_learning(bool enabled) {
    LearningConfig config;
    config.enabled = enabled;
    ASSERT_TRUE(SettingsRepository::save_learning_config(pool(), a_, config));
  }
  // The segment number indexes segment_ids_ directly, so it must be 0, 1 or 2 for the meeting
  // saved in SetUp. The fixed text and assignee are what later assertions compare with, such as
  // "Send the notes" as the original text of an edit.
  ActionItemDraft draft(std::string id, int segment = 0, records::BlockStatus status = records::BlockStatus::Draft) {
    return ActionItemDraft{std::move(id), "Send the notes", segment_ids_[segment], std::string("Ana"), std::nullopt,
                           status};
  }
  // Reads one column as an SQL literal. Because of quote(), text comes back in single quotes
  // ('draft'), a number bare (5) and a null as NULL, so a null column differs from the empty
  // string given when there is no value. The column name is joined into the statement because SQL
  // cannot bind a name as a parameter.
  std::string item(const std::string& id, const std::string& column) {
    return text("SELECT quote(" + column + ") FROM action_items WHERE id = '" + id + "'").value_or("");
  }
  // This is a running total for the workspace, not a count for one item, so a test that loops over
  // cases compares it with the value taken before the call.
  std::int64_t events() { return CorrectionEventRepository::count(pool(), a_).value(); }

  std::string meeting_;
  std::vector<std::string> segment_ids_;
};

TEST_F(ActionItemRepositoryTest, DraftsAreStoredInOrderAndRegenerationKeepsReviewedItems) {
  log::Capture capture;
  // Two of the four drafts ask for a reviewed status, i1 for approved and i3 for rejected. They
  // are stored all the same and counted in the 4, but as drafts, so that a generation cannot skip
  // the review.
  ASSERT_EQ(Repo::insert_drafts(pool(), a_, meeting_,
                                {draft("i0"), draft("i1", 1, records::BlockStatus::Approved), draft("i2", 2),
                                 draft("i3", 0, records::BlockStatus::Rejected)})
                .value(),
            4u);
  EXPECT_TRUE(capture.contains("insert_drafts ignored non-draft generation status meeting_id=" + meeting_ +
                               " forced_to_draft=2"));
  EXPECT_TRUE(capture.contains("persisted action item drafts meeting_id=" + meeting_ + " inserted=4"));
  auto items = Repo::list_for_meeting(pool(), a_, meeting_).value();
  ASSERT_EQ(items.size(), 4u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Ids and positions run together here: the first draft of the list gets position 0 and the
    // last, i3, gets position 3.
    EXPECT_EQ(items[i].id, fmt::format("i{}", i));
    EXPECT_EQ(items[i].position, static_cast<std::int64_t>(i));
    EXPECT_EQ(items[i].status, records::BlockStatus::Draft);
  }

  // i0 approved, i1 edited, i2 rejected, i3 left as draft; then a regeneration.
  ASSERT_TRUE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Approved, std::nullopt).value());
  // An edit counts as a review: it moves i1 from draft to edited, and that is what keeps it
  // through the regeneration below.
  ASSERT_TRUE(Repo::edit(pool(), a_, "i1", {std::string("Send notes today"), {}, {}}).value());
  ASSERT_TRUE(Repo::set_status(pool(), a_, "i2", records::BlockStatus::Rejected, std::nullopt).value());
  ASSERT_EQ(Repo::insert_drafts(pool(), a_, meeting_, {draft("n0"), draft("n1")}).value(), 2u);
  // Lists the meeting afresh on every call, so it can be used again after the next generation. The
  // list is held in a local because looping straight over the value of a temporary result could
  // leave the range dangling.
  auto ids = [&] {
    std::vector<std::string> out;
    const auto listed = Repo::list_for_meeting(pool(), a_, meeting_).value();
    for (const auto& i : listed) out.push_back(i.id);
    return out;
  };
  // A new generation numbers its drafts from 0 again. So i0 and n0 share position 0, i1 and n1
  // share position 1, and the order within each pair has to come from the age of the items.
  std::vector<std::string> order = ids();
  // Position ties: the older item first.
  EXPECT_EQ(order, (std::vector<std::string>{"i0", "n0", "i1", "n1"}));
  // Six rows exist by now and four are listed. The two retired ones are i2, which was rejected,
  // and i3, which nobody had touched. They stay in the table with deleted_at set.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE deleted_at IS NOT NULL"), 2);

  // An empty generation retires the unreviewed items only.
  ASSERT_EQ(Repo::insert_drafts(pool(), a_, meeting_, {}).value(), 0u);
  order = ids();
  // Here n0 and n1 are retired, as they were still drafts, while i0 (approved) and i1 (edited)
  // survive a second generation.
  EXPECT_EQ(order, (std::vector<std::string>{"i0", "i1"}));
}

TEST_F(ActionItemRepositoryTest, DraftsForAnInactiveMeetingOrUnresolvedSegmentsChangeNothing) {
  // This draft is the witness for the whole test: a refused call that had already retired the old
  // drafts would show in the last two counts.
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, {draft("i0")}));
  auto missing = Repo::insert_drafts(pool(), a_, "meeting-missing", {draft("x")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "meeting not found in this workspace");
  // The meeting exists, but in another workspace. The caller gets the same error as for an unknown
  // id, so the answer does not reveal that the meeting is there.
  EXPECT_EQ(Repo::insert_drafts(pool(), b_, meeting_, {draft("x")}).error(), records::meeting_not_found());
  ActionItemDraft bad = draft("x");
  bad.source_chunk_id = "transcript-missing";
  // One bad citation refuses the whole list, including y, whose segment resolves. The missing id
  // is cited by two drafts and still reported as 1, so this error counts distinct ids.
  auto unresolved = Repo::insert_drafts(pool(), a_, meeting_, {bad, draft("y"), bad});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), records::unresolved_sources(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 1);
  // With one row in total and one row live, i0 was neither joined by new rows nor retired.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE deleted_at IS NULL"), 1);
}

// A segment deleted between the checks before the transaction and the
// inserts is found by the re-check after the retiring write.
TEST_F(ActionItemRepositoryTest, ASegmentDeletedBeforeTheWriteRefusesTheDrafts) {
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, {draft("i0")}));
  // Makes the hook act once, and shows afterwards that it acted at all.
  bool deleted = false;
  // The trace lives inside this lambda, which is called at once, so the hook is gone before the
  // assertions below run their own statements.
  auto r = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      // The comparison is with the exact text BEGIN. By then the checks made ahead of the
      // transaction have passed, which is the moment the race needs.
      if (s.sql != "BEGIN" || deleted) return;
      auto other = pool().acquire();
      ASSERT_TRUE(other);
      // The row is really deleted here, not marked, and through a second connection, since the
      // first one is busy with the traced call. Segment 2 is cited by n0 but not by n1.
      ASSERT_TRUE((*other)->execute("DELETE FROM transcripts WHERE id = ?", segment_ids_[2]));
      deleted = true;
    });
    return Repo::insert_drafts(pool(), a_, meeting_, {draft("n0", 2), draft("n1", 1)});
  }();
  // Without this check the test could pass or fail for the wrong reason if the repository opened
  // its transaction with other words and the hook never fired.
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), records::unresolved_sources(1));
  // The retiring write had already run when the re-check failed. That i0 is still listed shows the
  // rollback took that write back too.
  EXPECT_EQ(Repo::list_for_meeting(pool(), a_, meeting_).value().size(), 1u);
}

TEST_F(ActionItemRepositoryTest, StatusChangesFollowTheTransitionTableAndRecordEvents) {
  // One requested move. The starting status is plain text because it goes straight into the
  // INSERT, while the target is the typed value that set_status takes.
  struct Case {
    const char* from;
    records::BlockStatus to;
    bool applied;
    const char* action;  // the event's action when applied
  };
  // The rules in short: a draft or an edited item can be approved or rejected, an approved one can
  // only be rejected, and a rejected one can only go back to draft. Asking for the status an item
  // already has is refused, as the draft, approved and rejected rows show.
  const Case cases[] = {
      {"draft", records::BlockStatus::Approved, true, "approve"},   {"draft", records::BlockStatus::Rejected, true, "reject"},
      {"draft", records::BlockStatus::Draft, false, nullptr},       {"approved", records::BlockStatus::Approved, false, nullptr},
      {"approved", records::BlockStatus::Rejected, true, "reject"}, {"approved", records::BlockStatus::Draft, false, nullptr},
      {"edited", records::BlockStatus::Approved, true, "approve"},  {"edited", records::BlockStatus::Rejected, true, "reject"},
      {"rejected", records::BlockStatus::Draft, true, "restore"},   {"rejected", records::BlockStatus::Approved, false, nullptr},
      {"rejected", records::BlockStatus::Rejected, false, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("c{}", n++);
    // Rows are written by hand to start in any status without earlier moves and their events. The
    // revision starts at 4 so that one step to 5 is easy to see. Only the edited rows carry an
    // original text; its quotes are part of the argument, so that NULL can go in bare.
    exec(fmt::format("INSERT INTO action_items (id, meeting_id, workspace_id, text, status, source_chunk_id, "
                     "original_text, created_at, updated_at, rev) VALUES ('{}', '{}', 'local', 'now text', '{}', "
                     "'{}', {}, 'x', 'x', 4)",
                     id, meeting_, c.from, segment_ids_[0], std::string(c.from) == "edited" ? "'drafted'" : "NULL"));
    const std::int64_t before = events();
    log::Capture capture;
    // A reason goes with rejections only, and the event is later expected to hold exactly this
    // value, including none for an approval or a restore.
    const std::optional<std::string> reason =
        c.to == records::BlockStatus::Rejected ? std::optional<std::string>("off topic") : std::nullopt;
    EXPECT_EQ(Repo::set_status(pool(), a_, id, c.to, reason).value(), c.applied) << c.from << "->" << c.to.token();
    // The expected value is put in quotes because item() returns text as an SQL literal. A refused
    // move must leave both the status and the revision as they were.
    EXPECT_EQ(item(id, "status"), fmt::format("'{}'", c.applied ? c.to.token() : c.from)) << id;
    EXPECT_EQ(item(id, "rev"), c.applied ? "5" : "4") << id;
    if (!c.applied) {
      EXPECT_TRUE(capture.contains(fmt::format("set_status refused item_id={} from={} to={} "
                                               "reason_code=illegal_transition",
                                               id, c.from, c.to.token())));
      EXPECT_EQ(events(), before) << id;
      // A refused move has no event, so the checks on the newest event would look at an earlier
      // case's one.
      continue;
    }
    ASSERT_EQ(events(), before + 1) << id;
    const auto e = CorrectionEventRepository::list_recent(pool(), a_, 1).value().at(0);
    EXPECT_EQ(e.action.token(), c.action) << id;
    EXPECT_EQ(e.subject_kind, CorrectionSubjectKind::ActionItem);
    EXPECT_EQ(e.subject_id, id);
    // An edited item reports the text it was drafted with, "drafted". The others have no stored
    // original, so the event takes their current text, "now text".
    EXPECT_EQ(e.original_text, std::string(std::string(c.from) == "edited" ? "drafted" : "now text")) << id;
    // Only an approval has a final text. A rejection or a restore settles on none, so the field
    // stays empty.
    EXPECT_EQ(e.final_text.has_value(), c.to == records::BlockStatus::Approved) << id;
    EXPECT_EQ(e.reason, reason) << id;
    EXPECT_FALSE(e.block_type);
  }
  log::Capture capture;
  EXPECT_FALSE(Repo::set_status(pool(), a_, "no-such-item", records::BlockStatus::Approved, std::nullopt).value());
  // The first case left c0 approved, and approved to rejected is a legal move. The refusal
  // therefore comes from the workspace alone.
  EXPECT_FALSE(Repo::set_status(pool(), b_, "c0", records::BlockStatus::Rejected, std::nullopt).value());
  EXPECT_TRUE(capture.contains("set_status refused item_id=no-such-item reason_code=item_not_found"));
}

TEST_F(ActionItemRepositoryTest, ApprovalNeedsALiveCitationButRejectionDoesNot) {
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, {draft("i0"), draft("i1")}));
  // Both drafts cite segment 0 by default. Marking it deleted leaves the items themselves live but
  // their citation unresolvable.
  exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + segment_ids_[0] + "'");
  log::Capture capture;
  EXPECT_FALSE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Approved, std::nullopt).value());
  // The move from draft to approved is legal, so the refusal comes at the write itself. Its reason
  // code names two causes together: a concurrent change or a source that no longer resolves.
  EXPECT_TRUE(capture.contains(
      "set_status refused at atomic write gate item_id=i0 reason_code=concurrent_change_or_unresolvable_source"));
  EXPECT_EQ(item("i0", "status"), "'draft'");
  EXPECT_TRUE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Rejected, std::nullopt).value());
  EXPECT_TRUE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Draft, std::nullopt).value());
  // The two events are the rejection and the restore. The refused approval left none.
  EXPECT_EQ(events(), 2);
}

TEST_F(ActionItemRepositoryTest, EditsKeepTheDraftedTextAndRecordOnlyTextChanges) {
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, {draft("i0")}));
  // Nothing to change: refused before any statement.
  std::vector<std::string> statements;
  {
    // The trace is confined to this block, so only statements issued by the empty edit can land in
    // the list.
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) { statements.push_back(s.sql); });
    EXPECT_FALSE(Repo::edit(pool(), a_, "i0", {}).value());
  }
  EXPECT_TRUE(statements.empty());

  // Only the assignee: edited, original text untouched, no event.
  ASSERT_TRUE(Repo::edit(pool(), a_, "i0", {std::nullopt, records::FieldPatch::clear(), records::FieldPatch::keep()}).value());
  EXPECT_EQ(item("i0", "assignee"), "NULL");
  EXPECT_EQ(item("i0", "status"), "'edited'");
  // The original text is kept for text edits only. It stays NULL here although the status already
  // says edited, so the status alone does not tell whether the text was changed.
  EXPECT_EQ(item("i0", "original_text"), "NULL");
  EXPECT_EQ(events(), 0);

  // Two text edits: the drafted text is kept from the first; both events carry it.
  ASSERT_TRUE(Repo::edit(pool(), a_, "i0", {std::string("Send notes"), {}, records::FieldPatch::set("Friday")}).value());
  // A default patch leaves its field alone: the due date set to Friday by the edit before this one
  // is still there after it.
  ASSERT_TRUE(Repo::edit(pool(), a_, "i0", {std::string("Send all notes"), {}, {}}).value());
  EXPECT_EQ(item("i0", "text"), "'Send all notes'");
  EXPECT_EQ(item("i0", "original_text"), "'Send the notes'");
  EXPECT_EQ(item("i0", "due"), "'Friday'");
  auto recorded = CorrectionEventRepository::list_recent(pool(), a_, 10).value();
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& e : recorded) {
    EXPECT_EQ(e.action, CorrectionAction::Edit);
    // The second event also starts from "Send the notes", not from "Send notes", so every recorded
    // correction compares with what was generated.
    EXPECT_EQ(e.original_text, std::string("Send the notes"));
  }
  // The same text again records nothing.
  ASSERT_TRUE(Repo::edit(pool(), a_, "i0", {std::string("Send all notes"), {}, {}}).value());
  EXPECT_EQ(events(), 2);

  // A rejected item is restored before it can be edited.
  ASSERT_TRUE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Rejected, std::nullopt).value());
  // The refusal is a false value, not an error. The restore that follows puts the item back to
  // draft, from where the same edit goes through.
  EXPECT_FALSE(Repo::edit(pool(), a_, "i0", {std::string("x"), {}, {}}).value());
  ASSERT_TRUE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Draft, std::nullopt).value());
  EXPECT_TRUE(Repo::edit(pool(), a_, "i0", {std::string("x"), {}, {}}).value());
  EXPECT_FALSE(Repo::edit(pool(), a_, "no-such-item", {std::string("x"), {}, {}}).value());
}

// Two edits read the same rev; the second writes first (from the hook that
// runs between the first edit's read and its write). One wins, one is
// refused at the gate, and exactly one correction event exists.
TEST_F(ActionItemRepositoryTest, TwoEditsFromTheSameRevision) {
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, {draft("i0")}));
  // Holds the result of the edit made inside the hook. It is empty until the hook has run, which
  // the first assertion below relies on.
  std::optional<Result<bool>> inner;
  log::Capture capture;
  auto outer = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      if (s.sql != "BEGIN" || inner) return;
      inner = Repo::edit(pool(), a_, "i0", {std::string("second"), {}, {}});
    });
    return Repo::edit(pool(), a_, "i0", {std::string("first"), {}, {}});
  }();
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->value());
  // The outer edit had read revision 1, but the row was at 2 when it came to write. Losing the
  // race is an ordinary outcome, so it is a false value and not an error.
  EXPECT_FALSE(outer.value());
  EXPECT_TRUE(capture.contains("edit refused at atomic write gate item_id=i0 reason_code=concurrent_change"));
  EXPECT_EQ(item("i0", "text"), "'second'");
  // A new item starts at revision 1 and one applied edit adds one. A 3 here would mean that both
  // writes went through.
  EXPECT_EQ(item("i0", "rev"), "2");
  EXPECT_EQ(events(), 1);
}

TEST_F(ActionItemRepositoryTest, WithoutLearningNoEventAndAFailedEventUndoesTheChange) {
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, {draft("i0"), draft("i1")}));
  set_learning(false);
  ASSERT_TRUE(Repo::set_status(pool(), a_, "i0", records::BlockStatus::Approved, std::nullopt).value());
  // With learning off the edit still has to succeed. It leaves i1 edited with the text "changed",
  // the state that the failing calls further down must not disturb.
  ASSERT_TRUE(Repo::edit(pool(), a_, "i1", {std::string("changed"), {}, {}}).value());
  EXPECT_EQ(events(), 0);

  set_learning(true);
  // Makes every insert into the event table fail while the item's own table still takes writes, so
  // a change and its event can come apart only if they are not in one transaction.
  exec("CREATE TRIGGER fail_events BEFORE INSERT ON correction_events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = Repo::set_status(pool(), a_, "i1", records::BlockStatus::Rejected, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(failed.error().message().starts_with("database error: ")) << failed.error();
  // The rejection was undone together with its event: the item still has the status from the
  // earlier edit.
  EXPECT_EQ(item("i1", "status"), "'edited'");
  ASSERT_FALSE(Repo::edit(pool(), a_, "i1", {std::string("again"), {}, {}}));
  EXPECT_EQ(item("i1", "text"), "'changed'");
}

TEST_F(ActionItemRepositoryTest, OpenAndApprovedListsPageSafely) {
  std::vector<ActionItemDraft> drafts;
  // The five items cite segments 0, 1, 2, 0 and 1 in turn. The only approved item on segment 1 is
  // therefore i1, which matters for the last check of this test.
  for (int i = 0; i < 5; ++i) drafts.push_back(draft(fmt::format("i{}", i), i % 3));
  ASSERT_TRUE(Repo::insert_drafts(pool(), a_, meeting_, drafts));
  for (const char* id : {"i0", "i1", "i2"}) ASSERT_TRUE(Repo::set_status(pool(), a_, id, records::BlockStatus::Approved, {}).value());
  ASSERT_TRUE(Repo::set_status(pool(), a_, "i4", records::BlockStatus::Rejected, {}).value());

  auto open = Repo::list_open(pool(), a_, 10).value();
  // Open means not rejected: the three approved items and the draft i3 are listed, and i4 is left
  // out.
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[0].item.id, "i0");
  EXPECT_EQ(open[0].meeting_title, "Sync");
  EXPECT_EQ(Repo::list_open(pool(), a_, 2).value().size(), 2u);
  EXPECT_TRUE(Repo::list_open(pool(), b_, 10).value().empty());

  struct Case {
    std::uint32_t limit, offset;
    std::size_t items;
    bool has_more;
    std::optional<std::uint32_t> next;
  };
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Three items are approved. A limit of 0 is raised to 1, so the first case returns one item and
  // points to offset 1. With limit 2 and offset 2 only the third item is left, so there is no next
  // offset.
  const Case cases[] = {
      {0, 0, 1, true, 1},  {1000, 0, 3, false, std::nullopt}, {2, 0, 2, true, 2},
      {2, 2, 1, false, std::nullopt}, {1, 1, 1, true, 2},
  };
  for (const auto& c : cases) {
    auto page = Repo::list_approved(pool(), a_, c.limit, c.offset).value();
    EXPECT_EQ(page.items.size(), c.items) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.has_more, c.has_more) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.next_offset, c.next) << c.limit << "/" << c.offset;
  }
  // Near the end of the 32-bit range the next offset holds instead of wrapping.
  for (int i = 0; i < 200; ++i) {
    // The 200 rows bring the approved items to 203, enough to pass the largest page. They all cite
    // segment 0, which stays live.
    exec(fmt::format("INSERT INTO action_items (id, meeting_id, workspace_id, text, status, source_chunk_id, "
                     "created_at, updated_at) VALUES ('x{}', '{}', 'local', 't', 'approved', '{}', 'x', 'x')",
                     i, meeting_, segment_ids_[0]));
  }
  EXPECT_EQ(Repo::list_approved(pool(), a_, 200, 0).value().items.size(), 200u);
  // A request for 1000 is cut to 200 items. The next offset follows the cut limit, not the
  // requested one, or a caller would skip the last three.
  EXPECT_EQ(Repo::list_approved(pool(), a_, 1000, 0).value().next_offset, std::optional<std::uint32_t>(200));
  // The offset is valid but far past the last item, so the page is empty and must not promise
  // another one.
  EXPECT_FALSE(Repo::list_approved(pool(), a_, 200, kMax - 1).value().has_more);
  EXPECT_TRUE(Repo::list_approved(pool(), a_, 200, kMax - 1).value().items.empty());

  const auto first = Repo::list_approved(pool(), a_, 1, 0).value();
  // Compares the whole text, so key names, key order and the explicit null for a missing due date
  // are all fixed. The doubled braces are how fmt writes a single one.
  EXPECT_EQ(to_json(first).dump(),
            fmt::format(R"({{"items":[{{"id":"i0","meetingId":"{}","meetingTitle":"Sync","meetingCreatedAt":"{}",)"
                        R"("text":"Send the notes","assignee":"Ana","due":null,"reviewStatus":"approved",)"
                        R"("sourceChunkId":"{}","sourceTimestamp":"00:00","audioStartTime":0.0}}],"hasMore":true,)"
                        R"("nextOffset":1}})",
                        meeting_, first.items[0].meeting_created_at, segment_ids_[0]));

  // An approved item whose segment is gone is not listed.
  exec("UPDATE transcripts SET deleted_at = 'x' WHERE id = '" + segment_ids_[1] + "'");
  // 203 approved, one of them citing the deleted segment: 200 and then 2.
  EXPECT_EQ(Repo::list_approved(pool(), a_, 200, 200).value().items.size(), 2u);
}

// The sum stops at the largest value. From kMax - 100 a step of 200 would wrap round to 99 in 32
// bits and send the caller back to the start of the list.
TEST(ActionItemPagingTest, TheNextOffsetHoldsAtTheLargest32BitValue) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(next_page_offset(0, 200), 200u);
  EXPECT_EQ(next_page_offset(kMax - 300, 200), kMax - 100);
  EXPECT_EQ(next_page_offset(kMax - 100, 200), kMax);
  EXPECT_EQ(next_page_offset(kMax, 1), kMax);
}

// The empty optional in a case means that the request must be refused. A null text reads like an
// absent one and an unknown key is ignored, but a null assignee is an error: clearing a field
// takes an explicit clear operation. An empty text is kept as a value, distinct from no text.
TEST_F(ActionItemRepositoryTest, EditRequestsAreReadStrictly) {
  struct Case {
    const char* json;
    std::optional<EditActionItemRequest> expected;
  };
  const Case cases[] = {
      {R"({})", EditActionItemRequest{}},
      {R"({"text":null,"other":1})", EditActionItemRequest{}},
      {R"({"text":""})", EditActionItemRequest{std::string(""), {}, {}}},
      {R"({"text":"x","assignee":{"op":"clear"},"due":{"op":"set","value":"Mon"}})",
       EditActionItemRequest{std::string("x"), records::FieldPatch::clear(), records::FieldPatch::set("Mon")}},
      {R"({"text":3})", std::nullopt},
      {R"({"assignee":null})", std::nullopt},
      {R"({"due":{"op":"set"}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every sample is well-formed JSON, so a refusal comes from reading the request and not from
    // the parser.
    auto r = EditActionItemRequest::from_json(nlohmann::json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().long_form();
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(r) << c.json;
    }
  }
  EXPECT_TRUE(EditActionItemRequest{}.changes_nothing());
  // Clearing a field is a change even though it carries no value. Only a request without text and
  // with both patches left at their default changes nothing.
  EXPECT_FALSE((EditActionItemRequest{std::nullopt, records::FieldPatch::clear(), {}}.changes_nothing()));
}

}  // namespace
}  // namespace pelko::database::repositories
