// The review commands in process, against a real database: the role checks,
// the race of two edits, the reasons a rejection stores, the open list and
// what an approval sets off.

#include "summary/review/commands.hpp"

#include <gtest/gtest.h>

#include "database/repositories/correction_event.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/statement_trace.hpp"
#include "database/repositories/summary_draft.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::summary::review {
namespace {

namespace repo = database::repositories;
using nlohmann::ordered_json;

// Every test starts from one meeting with three segments and a stored draft. Blocks b0 and b1 cite
// the first and second segment. Item i0 has an assignee but no due date, and i1 a due date but no
// assignee, so both kinds of missing value occur.
class ReviewCommandsTest : public repo::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The meeting has to be saved first, because the blocks and items below cite the segment ids
    // that saving it produced.
    meeting_ = repo::TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(3), std::nullopt).value();
    ids_ = segment_ids_of(meeting_);
    std::vector<records::DraftSection> sections = {
        {"Decisions",
         {{"b0", records::BlockType::Bullet, "Ship v2", ids_[0], {}, {}}, {"b1", records::BlockType::Text, "Budget", ids_[1], {}, {}}}}};
    std::vector<repo::ActionItemDraft> items = {
        {"i0", "Mail the notes", ids_[0], std::string("Ana"), std::nullopt, records::BlockStatus::Draft},
        {"i1", "Book a room", ids_[2], std::nullopt, std::string("Friday"), records::BlockStatus::Draft}};
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // meeting without its draft.
    ASSERT_TRUE(repo::SummaryDraftRepository::store_generated(pool(), a_, meeting_, sections, std::string("llama3"),
                                                              std::string("standard_meeting"), {}, items));
  }
  // Read before and after a command, this shows whether the stored summary was touched.
  std::int64_t rev() { return count("SELECT rev FROM summaries WHERE meeting_id = '" + meeting_ + "'"); }
  std::int64_t events() { return repo::CorrectionEventRepository::count(pool(), a_).value(); }
  // Asks for one event and relies on the list giving the newest first. With no event recorded,
  // at(0) throws, so call it only after a change that went through.
  repo::CorrectionEvent last_event() { return repo::CorrectionEventRepository::list_recent(pool(), a_, 1).value().at(0); }

  std::string meeting_;
  std::vector<std::string> ids_;
};

// Takes the context by value, so a_ keeps its own roles. Everything but the roles stays equal, so
// a refusal can only come from them.
AuthContext with_roles(AuthContext ctx, std::vector<Role> roles) {
  ctx.roles = std::move(roles);
  return ctx;
}

TEST_F(ReviewCommandsTest, AReadOnlyRoleMayReadButChangesNothing) {
  const AuthContext viewer = with_roles(a_, {Role::Viewer});
  const AuthContext nobody = with_roles(a_, {});
  const std::string refused(kNotAllowedToChange);
  repo::EditActionItemRequest edit;
  edit.text = "x";

  auto read = api_get_summary_draft(pool(), viewer, meeting_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["status"], "draft");
  ASSERT_TRUE(api_get_open_action_items(pool(), viewer, std::nullopt));
  ASSERT_TRUE(api_list_approved_action_items(pool(), viewer, std::nullopt, std::nullopt));

  bool mined = false;
  // The first callback sets a flag instead of mining, and the second is left empty. A refused
  // approval must reach neither.
  const ApprovalFollowUp follow_up{[&](const AuthContext&) -> Result<std::size_t> {
                                     mined = true;
                                     return 0;
                                   },
                                   {}};
  const std::int64_t rev_before = rev();
  // The calls run while this list is built, from first to last, which is why the revision is read
  // beforehand. The viewer tries all nine changing commands; the context without roles tries one
  // as well.
  const std::vector<Result<nlohmann::ordered_json>> changes = {
      api_edit_summary_block(pool(), viewer, meeting_, "b0", "new"),
      api_approve_summary_block(pool(), viewer, meeting_, "b0"),
      api_reject_summary_block(pool(), viewer, meeting_, "b0", std::nullopt),
      api_restore_summary_block(pool(), viewer, meeting_, "b0"),
      api_approve_summary(pool(), viewer, meeting_, follow_up),
      api_approve_action_item(pool(), viewer, "i0"),
      api_reject_action_item(pool(), viewer, "i0", std::nullopt),
      api_restore_action_item(pool(), viewer, "i0"),
      api_edit_action_item(pool(), viewer, "i0", edit),
      api_edit_summary_block(pool(), nobody, meeting_, "b0", "new"),
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ASSERT_FALSE(changes[i]) << i;
    EXPECT_EQ(changes[i].error().message(), refused) << i;
  }
  // A refusal message alone would not prove that nothing was written. The flag, the revision, the
  // item statuses and the event count would each give away a command that acted before it checked
  // the role.
  EXPECT_FALSE(mined);
  EXPECT_EQ(rev(), rev_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE status != 'draft'"), 0);
  EXPECT_EQ(events(), 0);

  // Reading has its own message, distinct from the one for changes, and the three reads refuse
  // alike for a context without roles.
  const std::string unreadable(kNotAllowedToRead);
  EXPECT_EQ(api_get_summary_draft(pool(), nobody, meeting_).error().message(), unreadable);
  EXPECT_EQ(api_get_open_action_items(pool(), nobody, 5).error().message(), unreadable);
  EXPECT_EQ(api_list_approved_action_items(pool(), nobody, 5, 0).error().message(), unreadable);
}

// The second edit writes between the first one's read and its write: it wins
// and records the one event; the first is refused at the gate.
TEST_F(ReviewCommandsTest, TwoEditsFromTheSameRevisionOneWins) {
  std::optional<Result<nlohmann::ordered_json>> second;
  // Must exist before the edits start, or the gate's log line is missed.
  log::Capture capture;
  // The lambda is called on the spot so that the trace ends with the first edit and does not see
  // the queries further down.
  auto first = [&] {
    repo::StatementTrace trace(pool(), [&](const repo::StatementTrace::Statement& s) {
      // The start of the first edit's transaction is the moment to slip in the second edit. Once
      // `second` holds a result, later transactions start no further edit.
      if (s.sql != "BEGIN" || second) return;
      second = api_edit_summary_block(pool(), a_, meeting_, "b0", "second");
    });
    return api_edit_summary_block(pool(), a_, meeting_, "b0", "first");
  }();
  // Losing the race is not an error: both results must hold a value, and the loser's value is
  // false. Hence the double dereference below, first the optional and then the result.
  ASSERT_TRUE(second && *second && first);
  EXPECT_EQ(**second, ordered_json(true));
  EXPECT_EQ(*first, ordered_json(false));
  EXPECT_TRUE(capture.contains("edit_block refused at atomic write gate"));
  auto draft = repo::SummaryDraftRepository::get_draft(pool(), a_, meeting_).value();
  EXPECT_EQ(draft->sections[0].blocks[0].content, "second");
  EXPECT_EQ(events(), 1);

  // The same for two edits of one action item.
  std::optional<Result<nlohmann::ordered_json>> inner;
  repo::EditActionItemRequest a, b;
  a.text = "first";
  b.text = "second";
  auto outer = [&] {
    repo::StatementTrace trace(pool(), [&](const repo::StatementTrace::Statement& s) {
      if (s.sql != "BEGIN" || inner) return;
      inner = api_edit_action_item(pool(), a_, "i0", b);
    });
    return api_edit_action_item(pool(), a_, "i0", a);
  }();
  ASSERT_TRUE(inner && *inner && outer);
  EXPECT_EQ(**inner, ordered_json(true));
  EXPECT_EQ(*outer, ordered_json(false));
  EXPECT_EQ(text("SELECT text FROM action_items WHERE id = 'i0'"), std::string("second"));
  // The count carries on from the block race: one event for each winner, none for either loser.
  EXPECT_EQ(events(), 2);
}

// Each round rejects and then restores both the block and the item, so the next case again starts
// from something that can be rejected.
TEST_F(ReviewCommandsTest, ARejectionStoresItsReasonTrimmedAndABlankOneAsNone) {
  struct Case {
    std::optional<std::string> reason;
    std::optional<std::string> stored;
  };
  // Only the ends are trimmed: "  off topic \n" becomes "off topic" with its inner space kept. The
  // second reason mixes ASCII blanks with U+3000, the ideographic space, so trimming must know
  // Unicode whitespace to arrive at no reason.
  const Case cases[] = {{std::string("  off topic \n"), std::string("off topic")},
                        {std::string(" \t\u3000"), std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_EQ(*api_reject_summary_block(pool(), a_, meeting_, "b0", c.reason), ordered_json(true));
    // Checked before the restore, which records an event of its own and would then be the newest.
    EXPECT_EQ(last_event().reason, c.stored);
    ASSERT_EQ(*api_restore_summary_block(pool(), a_, meeting_, "b0"), ordered_json(true));
    ASSERT_EQ(*api_reject_action_item(pool(), a_, "i1", c.reason), ordered_json(true));
    EXPECT_EQ(last_event().reason, c.stored);
    EXPECT_EQ(last_event().subject_id, "i1");
    ASSERT_EQ(*api_restore_action_item(pool(), a_, "i1"), ordered_json(true));
  }
}

TEST_F(ReviewCommandsTest, TheOpenListLeavesOutRejectedItemsAndDeletedMeetingsAndHoldsItsLimit) {
  // An item in a second meeting shows that the open list spans meetings, before that meeting is
  // marked as deleted.
  const std::string other =
      repo::TranscriptsRepository::save_transcript(pool(), a_, "Gone", segments(1), std::nullopt).value();
  const std::string other_segment = segment_ids_of(other).at(0);
  ASSERT_TRUE(repo::ActionItemRepository::insert_drafts(
      pool(), a_, other, {{"g0", "Gone item", other_segment, std::nullopt, std::nullopt, records::BlockStatus::Draft}}));
  ASSERT_EQ(*api_reject_action_item(pool(), a_, "i1", std::nullopt), ordered_json(true));
  // Sorts the ids so that the comparisons do not depend on the order of the list.
  auto ids_of = [](const Result<nlohmann::ordered_json>& reply) {
    std::vector<std::string> ids;
    for (const auto& item : *reply) ids.push_back(item["id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(ids_of(api_get_open_action_items(pool(), a_, std::nullopt)), (std::vector<std::string>{"g0", "i0"}));
  // Only the meeting is marked; its item g0 stays a draft. If g0 drops out of the list, the
  // meeting's state is the cause.
  exec("UPDATE meetings SET deleted_at = '2026-12-01T00:00:00+00:00' WHERE id = '" + other + "'");
  auto open = api_get_open_action_items(pool(), a_, std::nullopt);
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(ids_of(open), (std::vector<std::string>{"i0"}));
  // Comparing the dumped text also fixes the order of the keys, and shows that a missing due date
  // is sent as null here rather than left out.
  EXPECT_EQ((*open)[0].dump(),
            ordered_json({{"id", "i0"},
                          {"meeting_id", meeting_},
                          {"meeting_title", "Sync"},
                          {"text", "Mail the notes"},
                          {"assignee", "Ana"},
                          {"due", nullptr},
                          {"status", "draft"},
                          {"source_chunk_id", ids_[0]}})
                .dump());

  struct Limit {
    std::optional<std::int64_t> given;
    std::int64_t effective;
  };
  // No limit means 20, and anything else is held between 1 and 100: 0 and -4 become 1, 1000
  // becomes 100, 7 stays. With one open item left the reply cannot show this, so the log line is
  // checked.
  for (const auto& l : {Limit{std::nullopt, 20}, Limit{0, 1}, Limit{-4, 1}, Limit{1000, 100}, Limit{7, 7}}) {
    // A new capture for each pass matters because 0 and -4 both log a limit of 1; a shared one
    // would let the first line satisfy the second check.
    log::Capture capture;
    ASSERT_TRUE(api_get_open_action_items(pool(), a_, l.given));
    EXPECT_TRUE(capture.contains(fmt::format("api_get_open_action_items called (limit {})", l.effective)))
        << l.effective;
  }
}

// A meeting without a draft is a successful read with null fields and an empty item list, whereas
// a stored draft that cannot be parsed is an error.
TEST_F(ReviewCommandsTest, ADraftlessMeetingReadsAsAnEmptyDraftWithItsItems) {
  auto reply = api_get_summary_draft(pool(), a_, "meeting-unknown");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"draft":null,"status":"draft","model":null,"template_id":null,"generated_at":null,)"
            R"("approved_at":null,"approved_by":null,"action_items":[]})");
  // This is valid JSON, but the section has no blocks, so it fails when turned into sections. The
  // check below compares only the start of the message, as rfind with position 0 matches nowhere
  // else.
  exec("UPDATE summaries SET sections = '[{\"title\":\"x\"}]'");
  EXPECT_EQ(api_get_summary_draft(pool(), a_, meeting_)
                .error()
                .message()
                .rfind("summary sections payload failed to (de)serialize: ", 0),
            0u);
}

// Mining runs only after an approval went through; its failure is logged and
// the approval stands.
TEST_F(ReviewCommandsTest, AnApprovalRunsTheMinersAndTheirFailureKeepsIt) {
  int mined = 0;
  std::vector<std::string> started;
  // The first callback counts its calls and always fails; the second notes the tenant it was
  // started for.
  ApprovalFollowUp follow_up{[&](const AuthContext&) -> Result<std::size_t> {
                               ++mined;
                               return fail(std::string("database error: disk I/O error"));
                             },
                             [&](AuthContext ctx) { started.push_back(ctx.tenant_id); }};
  EXPECT_EQ(*api_approve_summary(pool(), a_, meeting_, follow_up), ordered_json(false));  // blocks are drafts
  EXPECT_EQ(mined, 0);
  EXPECT_TRUE(started.empty());

  // One block approved and one rejected leaves no draft block, which is enough for the summary to
  // be approved.
  ASSERT_EQ(*api_approve_summary_block(pool(), a_, meeting_, "b0"), ordered_json(true));
  ASSERT_EQ(*api_reject_summary_block(pool(), a_, meeting_, "b1", std::nullopt), ordered_json(true));
  log::Capture capture;
  EXPECT_EQ(*api_approve_summary(pool(), a_, meeting_, follow_up), ordered_json(true));
  EXPECT_EQ(mined, 1);
  // The second callback still ran, once, although the first had failed.
  EXPECT_EQ(started, std::vector<std::string>{"local"});
  EXPECT_TRUE(capture.contains("Rule mining after approval failed (approval stands): database error: disk I/O error"));
  EXPECT_EQ(text("SELECT status FROM summaries"), std::string("approved"));
}

}  // namespace
}  // namespace pelko::summary::review
