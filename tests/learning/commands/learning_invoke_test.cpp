// Learning through pelko-invoke, against the profile's real database and the
// workspace's model played on 127.0.0.1: corrections made with the review
// commands become a rule on demand, the user activates it, the next summary
// is asked with it and records it as applied, and switching the model-assisted
// miner on makes the next approval ask the model for rules.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/manager.hpp"
#include "database/repositories/summary_draft.hpp"
#include "database/repositories/transcript.hpp"
#include "support/chat_stand_in.hpp"
#include "support/invoke.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using nlohmann::json;

const std::string kRule = "Say \"deliver\" rather than \"ship\".";

class LearningInvokeTest : public ::testing::Test {
 protected:
  // The first invoke run has to create the database before it is opened here directly for seeding.
  // The manager is cleaned up at the end, before the test starts its own runs on the same profile.
  void SetUp() override {
    auto first = test::invoke(profile_, {"initialize_fresh_database"});
    ASSERT_EQ(first.status, 0) << first.describe();
    auto manager = database::DatabaseManager::open_with_recovery(profile_.app_data_dir());
    ASSERT_TRUE(manager) << manager.error().long_form();
    const AuthContext ctx = AuthContext::local();
    auto& pool = *(*manager)->pool();
    std::vector<repo::TranscriptSegment> segs;
    // For i = 2 this gives s2 with the label 00:02, start 4.0, end 5.5 and length 1.5.
    for (int i = 0; i < 3; ++i) {
      segs.push_back({fmt::format("s{}", i), fmt::format("line {}", i), fmt::format("00:0{}", i), i * 2.0,
                      i * 2.0 + 1.5, 1.5});
    }
    meeting_ = repo::TranscriptsRepository::save_transcript(pool, ctx, "Plan", segs, std::nullopt).value();
    segment_ = pool.query_all("SELECT id FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time",
                              [](const sql::Row& r) { return r.get<std::string>(0); }, meeting_)
                   .value()
                   .at(0);
    // An earlier draft whose three action items the user corrects.
    std::vector<repo::ActionItemDraft> items;
    // The id is formatted before the push, so the items become item-0 to item-2, the ids the test
    // edits. The texts share the word "ship" among different neighbours, so one substitution can
    // gather support from three subjects.
    for (const char* text : {"we ship today", "they ship docs now", "teams ship fixes soon"}) {
      items.push_back({fmt::format("item-{}", items.size()), text, segment_, std::nullopt, std::nullopt,
                       records::BlockStatus::Draft});
    }
    ASSERT_TRUE(repo::SummaryDraftRepository::store_generated(
        pool, ctx, meeting_, {{"Summary", {{"b0", records::BlockType::Bullet, "Launch in May", segment_, {}, {}}}}},
        std::string("llama3"), std::string("standard_meeting"), {}, items));
    (void)(*manager)->cleanup();
  }

  // Doubled braces are fmt's escape for a literal brace, so the result is a plain JSON object with
  // one member.
  std::string on_meeting() const { return fmt::format(R"({{"meetingId": "{}"}})", meeting_); }
  static std::string on_rule(const std::string& id) { return fmt::format(R"({{"ruleId": "{}"}})", id); }

  test::UserProfile profile_;
  std::string meeting_;
  std::string segment_;
};


TEST_F(LearningInvokeTest, ACorrectionBecomesAnActiveRuleThatShapesTheNextSummary) {
  pelko::testing::ChatStandIn model([this](const std::string& user) {
    if (user.starts_with("Here are recent corrections")) {
      return json({{"rules", {{{"kind", "style"}, {"rule", "Prefer plain verbs."}}}}}).dump();
    }
    return json({{"sections", {{{"title", "Summary"},
                                {"blocks", {{{"type", "bullet"}, {"content", "We deliver in May"},
                                             {"source_chunk_id", segment_}}}}}}},
                 {"action_items", json::array()}})
        .dump();
  });
  // The text is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  auto edit = [](int i, const std::string& text) {
    return fmt::format(R"(api_edit_action_item {{"itemId": "item-{}", "req": {{"text": "{}"}}}})", i, text);
  };

  // The corrections, a pass on demand and the rule it proposes; deterministic
  // rules wait for the user under this policy.
  auto first = test::invoke(
      profile_, {
                    R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base", "ollamaEndpoint": ")" +
                        model.url() + R"("})",
                    R"(api_set_learning_config {"config": {"autoActivate": false}})",
                    R"(api_set_learning_config {"config": 5})",
                    R"(api_set_learning_config {"config": [true, false, "3"]})",
                    R"(api_get_learning_config)",
                    edit(0, "we deliver today"),
                    edit(1, "they deliver docs now"),
                    edit(2, "teams deliver fixes soon"),
                    "api_mine_learned_rules",
                    "api_list_learned_rules",
                    "api_get_learning_stats",
                });
  // The batch ends with status 0 although two of its commands are refused, so a refused command
  // shows up only in its own result.
  ASSERT_EQ(first.status, 0) << first.describe();
  // The number picks among the calls of the same command: 0 is the valid object, 1 the bare
  // number, 2 the array whose third element is a string.
  EXPECT_EQ(first.ok("api_set_learning_config", 0), nullptr);
  EXPECT_NE(first.error("api_set_learning_config", 1).find("struct LearningConfig"), std::string::npos)
      << first.error("api_set_learning_config", 1);
  EXPECT_FALSE(first.error("api_set_learning_config", 2).empty());
  // Read after the two refused calls, so this also shows they changed nothing. The accepted call
  // named just autoActivate; the other three members come from defaults.
  EXPECT_EQ(first.ok("api_get_learning_config"),
            json({{"enabled", true}, {"autoActivate", false}, {"autoActivateMinSupport", 3}, {"llmMinerEnabled", false}}));
  // Comparing json objects ignores member order, so the order is checked separately.
  EXPECT_EQ(first.ok_keys("api_get_learning_config"),
            (std::vector<std::string>{"enabled", "autoActivate", "autoActivateMinSupport", "llmMinerEnabled"}));
  EXPECT_EQ(first.ok("api_mine_learned_rules"), 1);
  const json listed = first.ok("api_list_learned_rules");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["rule_text"], kRule);
  // Support 3 reaches autoActivateMinSupport 3, so it is autoActivate being false that keeps the
  // rule waiting.
  EXPECT_EQ(listed[0]["status"], "proposed");
  EXPECT_EQ(listed[0]["origin"], "mined_deterministic");
  EXPECT_EQ(listed[0]["support_count"], 3);
  EXPECT_EQ(first.ok("api_get_learning_stats")["corrections_recorded"], 3);
  const std::string rule = listed[0]["id"];

  // Activated, the rule reaches the next summary's request and is recorded with its draft.
  std::vector<std::string> steps = {
      "api_activate_learned_rule " + on_rule(rule),
      "api_get_rule_evidence " + on_rule(rule),
      fmt::format(R"(api_process_transcript {{"text": "unused", "model": "ollama", "modelName": "llama3", )"
                  R"("meetingId": "{}", "templateId": "standard_meeting"}})",
                  meeting_),
  };
  // The draft is requested after this poll, so it is not read while the summary is still pending.
  steps.push_back(R"(@poll 60 status!="PENDING" api_get_summary )" + on_meeting());
  steps.push_back("api_get_summary_draft " + on_meeting());
  auto second = test::invoke(profile_, steps);
  ASSERT_EQ(second.status, 0) << second.describe();
  EXPECT_EQ(second.ok("api_activate_learned_rule"), true);
  const json evidence = second.ok("api_get_rule_evidence");
  EXPECT_EQ(evidence["events"].size(), 3u);
  EXPECT_EQ(evidence["missing_count"], 0);
  const auto systems = model.systems();
  // The first run mined without the model, so the summary request is the single one so far and
  // sits at index 0.
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_NE(systems[0].find("**USER PREFERENCES**"), std::string::npos);
  EXPECT_NE(systems[0].find("1. " + kRule), std::string::npos) << systems[0];
  const json draft = second.ok("api_get_summary_draft");
  ASSERT_EQ(draft["status"], "draft") << draft;
  {
    auto manager = database::DatabaseManager::open_with_recovery(profile_.app_data_dir());
    ASSERT_TRUE(manager) << manager.error().long_form();
    auto applied = (*manager)->pool()->query_optional(
        "SELECT applied_rules FROM summaries WHERE meeting_id = ?",
        [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }, meeting_);
    // Three layers are checked before the text is used: the query succeeded, a row was found, and
    // the column is not null. Hence the three stars below.
    ASSERT_TRUE(applied && *applied && **applied) << "no applied rules were recorded";
    json expected = json::array();
    expected.push_back({{"rule_id", rule}, {"rule_text", kRule}, {"scope", "global"}});
    EXPECT_EQ(json::parse(***applied), expected);
    (void)(*manager)->cleanup();
  }

  // With the model-assisted miner switched on, approving the summary asks the model for rules.
  std::vector<std::string> approve = {
      R"(api_set_learning_config {"config": {"enabled": true, "autoActivate": false, "autoActivateMinSupport": 3, "llmMinerEnabled": true}})",
  };
  // Block ids come from the draft the second run returned. The blocks are approved first and the
  // summary as a whole last.
  for (const auto& section : draft["draft"]["sections"]) {
    for (const auto& block : section["blocks"]) {
      approve.push_back(fmt::format(R"(api_approve_summary_block {{"meetingId": "{}", "blockId": "{}"}})", meeting_,
                                    block["id"].get<std::string>()));
    }
  }
  approve.push_back("api_approve_summary " + on_meeting());
  // Until the model's rule is listed beside the first one.
  approve.push_back("@poll 60 1!=null api_list_learned_rules");
  auto third = test::invoke(profile_, approve);
  ASSERT_EQ(third.status, 0) << third.describe();
  EXPECT_EQ(third.ok("api_approve_summary"), true);
  EXPECT_NE(third.stderr_text.find("LLM mining pass created 1 rule(s)"), std::string::npos) << third.describe();
  const json rules = third.ok("api_list_learned_rules");
  ASSERT_EQ(rules.size(), 2u) << rules;
  EXPECT_EQ(rules[0]["status"], "proposed");  // the model's rule waits for the user
  EXPECT_EQ(rules[0]["origin"], "mined_llm");
  EXPECT_EQ(rules[0]["rule_text"], "Prefer plain verbs.");
  EXPECT_EQ(rules[1]["id"], rule);
  // Index 0 is the summary request and index 1 the mining request. The block approvals belong to
  // other subjects, so the action item edits are still their subjects' latest events and appear in
  // the prompt.
  ASSERT_EQ(model.users().size(), 2u);
  EXPECT_NE(model.users()[1].find(R"("we ship today" -> "we deliver today")"), std::string::npos) << model.users()[1];
}

}  // namespace
}  // namespace pelko::learning
