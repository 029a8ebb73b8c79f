// The review of a generated draft through pelko-invoke, against the profile's
// real database: blocks edited, approved, rejected and restored, action items
// approved, rejected, restored and edited, the summary approved, and the
// reasons an approval is refused.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/manager.hpp"
#include "database/repositories/correction_event.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary_draft.hpp"
#include "database/repositories/transcript.hpp"
#include "support/chat_stand_in.hpp"
#include "support/invoke.hpp"

namespace pelko::summary::review {
namespace {

namespace repo = database::repositories;
using nlohmann::json;

// The meeting and segment ids of what was generated before the run.
struct Generated {
  std::string meeting;
  // In order of audio start, so segments[k] is the k-th line of the meeting.
  std::vector<std::string> segments;
};

// Works on one profile from two sides: a test seeds the database directly, calls close() before
// running pelko-invoke on the same profile, and opens the database again to see what the run left
// behind.
class ReviewInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This first run creates the database; only then can the fixture open it.
    auto first = test::invoke(profile_, {"initialize_fresh_database"});
    ASSERT_EQ(first.status, 0) << first.describe();
    auto manager = database::DatabaseManager::open_with_recovery(profile_.app_data_dir());
    ASSERT_TRUE(manager) << manager.error().long_form();
    manager_ = *manager;
  }
  void TearDown() override {
    // The manager is empty when SetUp failed early or when a test closed it and did not open it
    // again. TearDown runs in those cases too.
    if (manager_) (void)manager_->cleanup();
  }
  // After this, pool() would dereference an empty pointer until a test assigns manager_ again.
  void close() {
    (void)manager_->cleanup();
    manager_.reset();
  }
  // The reference belongs to the manager, so do not keep it beyond close().
  sql::Pool& pool() { return *manager_->pool(); }

  // A meeting of `n` segments with a draft as generation stores it: block
  // "b<k>" cites segment k; the items cite the given segments.
  Generated generate(const std::string& title, int n, std::vector<std::vector<std::string>> section_blocks,
                     std::vector<std::pair<std::string, int>> items = {}) {
    std::vector<repo::TranscriptSegment> segs;
    for (int i = 0; i < n; ++i) {
      // Segment i starts at 2i seconds and lasts 1.5, so segment 2 is labelled "00:02" and runs
      // from 4.0 to 5.5. The label counts segments, not seconds, and its single digit allows for
      // ten of them.
      segs.push_back({fmt::format("s{}", i), fmt::format("line {}", i), fmt::format("00:0{}", i), i * 2.0,
                      i * 2.0 + 1.5, 1.5});
    }
    const AuthContext ctx = AuthContext::local();
    Generated g;
    g.meeting = repo::TranscriptsRepository::save_transcript(pool(), ctx, title, segs, std::nullopt).value();
    // The blocks must cite ids as the database holds them, so they are read back. The start times
    // rise with i, so sorting by them restores the order in which the segments were built.
    auto ids = pool().query_all("SELECT id FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time",
                                [](const sql::Row& r) { return r.get<std::string>(0); }, g.meeting);
    g.segments = ids.value();
    std::vector<records::DraftSection> sections;
    // Runs on across sections, so block ids are unique within a draft. Two sections of two blocks
    // give b0 and b1, then b2 and b3, citing segments 0 to 3. More blocks than segments makes at()
    // throw.
    int next = 0;
    for (std::size_t s = 0; s < section_blocks.size(); ++s) {
      records::DraftSection section{fmt::format("Section {}", s), {}};
      for (const auto& content : section_blocks[s]) {
        section.blocks.push_back({fmt::format("b{}", next), records::BlockType::Bullet, content, g.segments.at(next), {}, {}});
        ++next;
      }
      sections.push_back(std::move(section));
    }
    std::vector<repo::ActionItemDraft> drafts;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The title is part of the id, for example "Sync-i0", which keeps the items of different
      // meetings apart as long as their titles differ.
      drafts.push_back({fmt::format("{}-i{}", title, i), items[i].first, g.segments.at(items[i].second), std::nullopt,
                        std::nullopt, records::BlockStatus::Draft});
    }
    auto stored = repo::SummaryDraftRepository::store_generated(pool(), ctx, g.meeting, sections,
                                                                std::string("llama3"), std::string("standard_meeting"),
                                                                {}, drafts);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // one.
    EXPECT_TRUE(stored) << stored.error().message();
    return g;
  }
  void exec(const std::string& statement) {
    auto done = pool().execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().text();
  }

  test::UserProfile profile_;
  std::shared_ptr<database::DatabaseManager> manager_;
};

// Builds the JSON arguments; doubled braces are literal ones to fmt. `more` goes in unescaped
// before the closing brace, so it must be valid JSON members with a leading comma. Without it, "m"
// gives {"meetingId": "m"}.
std::string on(const std::string& meeting, const std::string& more = "") {
  return fmt::format(R"({{"meetingId": "{}"{}}})", meeting, more);
}
// Puts the block id, and anything further, into the extra part of on(): "m", "b0" and `,
// "content": "x"` give {"meetingId": "m", "blockId": "b0", "content": "x"}.
std::string block(const std::string& meeting, const std::string& id, const std::string& more = "") {
  return on(meeting, fmt::format(R"(, "blockId": "{}"{})", id, more));
}
// Item commands take no meeting id, so the item's id alone has to identify it.
std::string item(const std::string& id, const std::string& more = "") {
  return fmt::format(R"({{"itemId": "{}"{}}})", id, more);
}

// The whole review is one run of the program. Results are fetched afterwards by command name and
// position, counted from 0 for each command and including calls that were refused or failed.
// Adding a call to the script shifts the positions of later calls of the same command.
TEST_F(ReviewInvokeTest, AGeneratedDraftIsReviewedAndApproved) {
  const Generated m = generate("Sync", 4, {{"Ship v2", "Budget"}, {"Hire", "Plan Q3"}},
                               {{"Mail the notes", 0}, {"Book a room", 2}});
  // A draft whose only block cites a segment that is gone, and one with a
  // single block that will be rejected.
  const Generated gone = generate("Gone", 1, {{"Vanished"}});
  const Generated lone = generate("Lone", 1, {{"Alone"}});
  // Generation stores blocks as drafts, and a draft block would itself stop the approval. Writing
  // the block as approved leaves the missing source as the one reason to refuse.
  exec(fmt::format("UPDATE summaries SET sections = '{}' WHERE meeting_id = '{}'",
                   records::write_sections({{"Section 0",
                                    {{"b0", records::BlockType::Bullet, "Vanished", gone.segments[0], records::BlockStatus::Approved, {}}}}})
                       .value(),
                   gone.meeting));
  // The segment's row stays but is marked as deleted, which is enough for the citation no longer
  // to resolve.
  exec("UPDATE transcripts SET deleted_at = '2026-12-01T00:00:00+00:00' WHERE id = '" + gone.segments[0] + "'");
  close();

  const std::string M = m.meeting;
  // The order matters, as each call builds on the state left by those before it. The approval
  // succeeds only once b0, b1 and b3 are approved and b2 is rejected, and the edit of b3 has to
  // come after it to show the approval being withdrawn.
  auto run = test::invoke(
      profile_,
      {
          "api_get_summary_draft " + on(M),
          "api_edit_summary_block " + block(M, "b0", R"(, "content": "Ship v2 on Monday")"),
          "api_approve_summary " + on(M),                                 // 0: four blocks unapproved
          "api_approve_summary_block " + block(M, "b0"),                  // 0: edited -> approved
          "api_approve_summary_block " + block(M, "b0"),                  // 1: already approved
          "api_reject_summary_block " + block(M, "b1", R"(, "reason": "  not ours ")"),
          "api_restore_summary_block " + block(M, "b1"),                  // 0
          "api_restore_summary_block " + block(M, "b1"),                  // 1: already a draft
          "api_approve_summary_block " + block(M, "b1"),                  // 2
          "api_reject_summary_block " + block(M, "b2", R"(, "reason": null)"),
          "api_edit_summary_block " + block(M, "b2", R"(, "content": "x")"),  // 1: rejected
          "api_approve_summary_block " + block(M, "b3"),                  // 3
          "api_approve_summary " + on(M),                                 // 1: approved
          "api_get_summary_draft " + on(M),                               // 1
          "api_approve_action_item " + item("Sync-i0"),                   // 0
          "api_approve_action_item " + item("Sync-i0"),                   // 1: already approved
          "api_reject_action_item " + item("Sync-i1", R"(, "reason": "dup")"),
          "api_restore_action_item " + item("Sync-i1"),                   // 0
          "api_restore_action_item " + item("Sync-i1"),                   // 1: not rejected
          "api_edit_action_item " +
              item("Sync-i1",
                   R"(, "req": {"text": "Book room 4", "assignee": {"op": "set", "value": "Bo"}, "due": {"op": "clear"}})"),
          "api_edit_action_item " + item("Sync-i0", R"(, "req": ["Mail the notes today", {"op": "keep"}, null])"),
          "api_edit_action_item " + item("Sync-i0", R"(, "req": ["Mail the notes today", {"op": "keep"}, {"op": "keep"}])"),
          "api_edit_action_item " + item("Sync-i0", R"(, "req": {})"),  // 3: nothing to change
          "api_edit_action_item " + item("Sync-i0", R"(, "req": {"due": {"op": "set"}})"),
          "api_edit_action_item " + item("Sync-i0", R"(, "req": 5)"),
          "api_approve_action_item " + item("Sync-i1"),                   // 2
          R"(api_list_approved_action_items {"limit": 0})",
          R"(api_get_open_action_items {})",
          "api_get_summary_draft " + on(M),                               // 2
          "api_approve_summary " + on("meeting-unknown"),                 // 2: summary_not_found
          "api_approve_summary " + on(gone.meeting),                      // 3: unresolvable_sources
          "api_reject_summary_block " + block(lone.meeting, "b0"),
          "api_approve_summary " + on(lone.meeting),                      // 4: no_approvable_blocks
          "api_edit_summary_block " + block(M, "b3", R"(, "content": "Plan Q4")"),
          "api_get_summary_draft " + on(M),                               // 3
      });
  // Three of the item edits below fail on their arguments, yet the run exits with 0 and goes on
  // with the next command. A failed call shows only in its own result.
  ASSERT_EQ(run.status, 0) << run.describe();

  json first = run.ok("api_get_summary_draft", 0);
  EXPECT_EQ(first["status"], "draft");
  EXPECT_EQ(first["model"], "llama3");
  EXPECT_EQ(first["template_id"], "standard_meeting");
  EXPECT_TRUE(first["generated_at"].is_string());
  EXPECT_TRUE(first["approved_at"].is_null());
  EXPECT_EQ(first["draft"]["meeting_id"], M);
  // Equality of the whole object also proves that an unedited block carries no original_content.
  EXPECT_EQ(first["draft"]["sections"][0]["blocks"][0],
            json({{"id", "b0"}, {"type", "bullet"}, {"content", "Ship v2"}, {"source_chunk_id", m.segments[0]},
                  {"status", "draft"}}));
  ASSERT_EQ(first["action_items"].size(), 2u);
  // The item has neither assignee nor due date, and this view leaves such keys out instead of
  // sending null.
  EXPECT_EQ(first["action_items"][0],
            json({{"id", "Sync-i0"}, {"text", "Mail the notes"}, {"status", "draft"}, {"source_chunk_id", m.segments[0]}}));

  // Blocks.
  EXPECT_EQ(run.ok("api_edit_summary_block", 0), true);
  // Block b2 had been rejected just before; a rejected block takes no edit, and the refusal is a
  // plain false.
  EXPECT_EQ(run.ok("api_edit_summary_block", 1), false);
  // Position 1 is left out because it repeats the approval of b0, which changes nothing and so
  // returns false.
  for (int i : {0, 2, 3}) EXPECT_EQ(run.ok("api_approve_summary_block", i), true) << i;
  EXPECT_EQ(run.ok("api_approve_summary_block", 1), false);
  EXPECT_EQ(run.ok("api_reject_summary_block", 0), true);
  EXPECT_EQ(run.ok("api_reject_summary_block", 1), true);
  EXPECT_EQ(run.ok("api_restore_summary_block", 0), true);
  EXPECT_EQ(run.ok("api_restore_summary_block", 1), false);

  // The summary.
  EXPECT_EQ(run.ok("api_approve_summary", 0), false);
  // The rejected b2 does not stand in the way; what counts is that no block is left undecided.
  EXPECT_EQ(run.ok("api_approve_summary", 1), true);
  json approved = run.ok("api_get_summary_draft", 1);
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["draft"]["status"], "approved");
  EXPECT_EQ(approved["approved_by"], "local-user");
  EXPECT_TRUE(approved["approved_at"].is_string());
  const json& blocks = approved["draft"]["sections"][0]["blocks"];
  EXPECT_EQ(blocks[0]["content"], "Ship v2 on Monday");
  // The edit keeps the generated text beside the new one. Block b1 was rejected, restored and
  // approved but never edited, so it has no such field.
  EXPECT_EQ(blocks[0]["original_content"], "Ship v2");
  EXPECT_EQ(blocks[0]["status"], "approved");
  EXPECT_EQ(blocks[1]["status"], "approved");
  EXPECT_FALSE(blocks[1].contains("original_content"));
  EXPECT_EQ(approved["draft"]["sections"][1]["blocks"][0]["status"], "rejected");

  // Action items.
  EXPECT_EQ(run.ok("api_approve_action_item", 0), true);
  EXPECT_EQ(run.ok("api_approve_action_item", 1), false);
  EXPECT_EQ(run.ok("api_approve_action_item", 2), true);
  EXPECT_EQ(run.ok("api_reject_action_item", 0), true);
  EXPECT_EQ(run.ok("api_restore_action_item", 0), true);
  EXPECT_EQ(run.ok("api_restore_action_item", 1), false);
  EXPECT_EQ(run.ok("api_edit_action_item", 0), true);
  // The array form needs a patch in each place and null is not one. The next call differs only in
  // having "keep" there, and it goes through.
  EXPECT_NE(run.error("api_edit_action_item", 1).find("invalid args `req` for command `api_edit_action_item`"),
            std::string::npos);
  EXPECT_EQ(run.ok("api_edit_action_item", 2), true);  // the array form; an approved item becomes edited
  // An empty request is valid, but with nothing to change it returns false.
  EXPECT_EQ(run.ok("api_edit_action_item", 3), false);
  // The message must name both the argument and the missing field: "set" without a value is
  // refused rather than taken as "clear".
  const std::string no_value = run.error("api_edit_action_item", 4);
  EXPECT_NE(no_value.find("invalid args `req`"), std::string::npos) << no_value;
  EXPECT_NE(no_value.find("missing field `value`, expected struct variant FieldPatch::Set"), std::string::npos)
      << no_value;
  EXPECT_NE(run.error("api_edit_action_item", 5).find("expected struct EditActionItemRequest"), std::string::npos);

  // A limit of 0 asks for one item; the sample meeting's approved item is on
  // the next page.
  json page = run.ok("api_list_approved_action_items");
  ASSERT_EQ(page["items"].size(), 1u) << page;
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["nextOffset"], 1);
  // The creation time is set during the test, so it is compared with itself and only the other
  // fields are really checked. Item i1 cites segment 2, hence "00:02" and 2 * 2.0 = 4.0. Item i0
  // is absent because its edit after approval turned it from approved to edited.
  EXPECT_EQ(page["items"][0],
            json({{"id", "Sync-i1"},
                  {"meetingId", M},
                  {"meetingTitle", "Sync"},
                  {"meetingCreatedAt", page["items"][0]["meetingCreatedAt"]},
                  {"text", "Book room 4"},
                  {"assignee", "Bo"},
                  {"due", nullptr},
                  {"reviewStatus", "approved"},
                  {"sourceChunkId", m.segments[2]},
                  {"sourceTimestamp", "00:02"},
                  {"audioStartTime", 4.0}}));
  // Newest first: this meeting's two items (edited and approved ones are
  // open), then the sample meeting's four.
  json open = run.ok("api_get_open_action_items");
  ASSERT_EQ(open.size(), 6u) << open;
  EXPECT_EQ(open[0]["id"], "Sync-i0");
  EXPECT_EQ(open[0]["status"], "edited");
  EXPECT_EQ(open[1]["id"], "Sync-i1");
  EXPECT_EQ(open[1]["status"], "approved");
  EXPECT_TRUE(open[1]["due"].is_null());
  json after = run.ok("api_get_summary_draft", 2);
  // The edit of an approved item shows here as the status "edited", with the assignee and due date
  // still unset.
  EXPECT_EQ(after["action_items"][0], json({{"id", "Sync-i0"},
                                            {"text", "Mail the notes today"},
                                            {"status", "edited"},
                                            {"source_chunk_id", m.segments[0]}}));
  EXPECT_EQ(after["action_items"][1]["assignee"], "Bo");
  // The same cleared due date that the open list sends as null is left out of this view.
  EXPECT_FALSE(after["action_items"][1].contains("due"));

  // The refusals of an approval, each with its reason in the log.
  for (int i : {2, 3, 4}) EXPECT_EQ(run.ok("api_approve_summary", i), false) << i;
  // Each refusal returns the same false, so the log is the one place where the four reasons can be
  // told apart.
  for (const char* reason : {"reason_code=unapproved_blocks", "reason_code=summary_not_found",
                             "reason_code=unresolvable_sources", "reason_code=no_approvable_blocks"}) {
    EXPECT_NE(run.stderr_text.find(reason), std::string::npos) << reason;
  }
  // The first attempt came right after b0 was edited. An edited block still counts as unapproved,
  // so b0 and the three drafts make 4.
  EXPECT_NE(run.stderr_text.find("unapproved=4"), std::string::npos);
  EXPECT_NE(run.stderr_text.find("summary approved by human reviewer"), std::string::npos);
  // The approval ran the deterministic mining pass (nothing repeats yet).
  EXPECT_NE(run.stderr_text.find("Mining pass created 0 rule(s)"), std::string::npos);

  // A later change of a block withdraws the approval.
  json withdrawn = run.ok("api_get_summary_draft", 3);
  // Only b3 was edited after the approval, yet the whole summary is a draft again and both
  // approval fields are empty.
  EXPECT_EQ(withdrawn["status"], "draft");
  EXPECT_TRUE(withdrawn["approved_at"].is_null());
  EXPECT_TRUE(withdrawn["approved_by"].is_null());

  // Every accepted human change was recorded, learning being on by default.
  auto manager = database::DatabaseManager::open_with_recovery(profile_.app_data_dir());
  ASSERT_TRUE(manager) << manager.error().long_form();
  // Makes pool() usable again and leaves the cleanup to TearDown.
  manager_ = *manager;
  // The limit of 100 is far above the expected 15, so it cannot hide surplus events. Blocks give 9
  // and items 6; the refused calls and the approval of the summary itself add none.
  auto events = repo::CorrectionEventRepository::list_recent(pool(), AuthContext::local(), 100).value();
  // Blocks: two edits, three approvals, three rejections, one restore; items:
  // two approvals, a rejection, a restore and two text edits.
  EXPECT_EQ(events.size(), 15u);
  // Without this flag the loop would pass even if no rejection of b1 had been recorded.
  bool reason_seen = false;
  for (const auto& e : events) {
    if (e.subject_id == "b1" && e.action == repo::CorrectionAction::Reject) {
      // The reason was sent as "  not ours " and is stored trimmed.
      EXPECT_EQ(e.reason, std::string("not ours"));
      reason_seen = true;
    }
  }
  EXPECT_TRUE(reason_seen);
}

// Approving a summary mines rules from the corrections so far: the same word
// replaced in three action items becomes an active rule, and the workspace's
// model proposes one more in the background.
TEST_F(ReviewInvokeTest, AnApprovalMinesRulesFromTheCorrections) {
  // The workspace's model proposes one style rule, whatever it is shown.
  pelko::testing::ChatStandIn provider([](const std::string&) {
    return json({{"rules", {{{"kind", "style"}, {"rule", "Prefer plain verbs."}}}}}).dump();
  });
  // The three sentences share little but the word "ship", so replacing it is the one change the
  // corrections have in common.
  const Generated m = generate("Plan", 3, {{"Launch in May"}},
                               {{"we ship today", 0}, {"they ship docs now", 1}, {"teams ship fixes soon", 2}});
  repo::LearningConfig learning;
  // Turns on the miner that asks the model. It must be saved before close(), while the fixture
  // still has the database open.
  learning.llmMinerEnabled = true;
  ASSERT_TRUE(repo::SettingsRepository::save_learning_config(pool(), AuthContext::local(), learning));
  close();

  auto edit = [](int i, const std::string& text) {
    // edit(0, "we deliver today") sends {"itemId": "Plan-i0", "req": {"text": "we deliver
    // today"}}. The text goes in unescaped, so it must not contain quotes or backslashes.
    return "api_edit_action_item " + item(fmt::format("Plan-i{}", i), R"(, "req": {"text": ")" + text + R"("})");
  };
  auto run = test::invoke(
      profile_, {
                    R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base", "ollamaEndpoint": ")" +
                        provider.url() + R"("})",
                    edit(0, "we deliver today"),
                    edit(1, "they deliver docs now"),
                    edit(2, "teams deliver fixes soon"),
                    "api_approve_summary_block " + block(m.meeting, "b0"),
                    "api_approve_summary " + on(m.meeting),
                    // Until both miners' rules are listed.
                    "@poll 60 1!=null api_list_learned_rules",
                });
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.ok("api_approve_summary"), true);
  // The search is case sensitive, so the line "LLM mining pass" cannot satisfy this check for the
  // deterministic pass.
  EXPECT_NE(run.stderr_text.find("Mining pass created 1 rule(s)"), std::string::npos) << run.describe();
  EXPECT_NE(run.stderr_text.find("LLM mining pass created 1 rule(s)"), std::string::npos) << run.describe();
  const auto users = provider.users();
  // One approval leads to exactly one request to the model, and that request shows each correction
  // as the old text followed by the new one.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find("\"we ship today\" -> \"we deliver today\""), std::string::npos) << users[0];
  EXPECT_EQ(users[0].find("Launch in May"), std::string::npos);  // an approved block is no correction to learn from

  auto manager = database::DatabaseManager::open_with_recovery(profile_.app_data_dir());
  ASSERT_TRUE(manager) << manager.error().long_form();
  manager_ = *manager;
  // Joins origin, status and text so that one string per rule can be compared; sorting by origin
  // puts the deterministic rule first. That rule is active at once, while the model's is only
  // proposed.
  auto rules = pool().query_all(
      "SELECT origin || ' ' || status || ' ' || rule_text FROM learned_rules ORDER BY origin",
      [](const sql::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ(*rules, (std::vector<std::string>{"mined_deterministic active Say \"deliver\" rather than \"ship\".",
                                              "mined_llm proposed Prefer plain verbs."}));
}

}  // namespace
}  // namespace pelko::summary::review
