// The learning commands against a real database: the user's review of rules,
// mining on demand, the correction burden, the evidence behind a rule and the
// learning policy, each seen from its own workspace and from another.

#include "learning/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/repositories/correction_event.hpp"
#include "database/repositories/learned_rule.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/transcript.hpp"
#include "learning/burden.hpp"
#include "platform/base/log.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using nlohmann::ordered_json;
using repo::CorrectionAction;

// The keys come back in the object's own order, so comparing the result with a vector checks the
// order of the fields as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Fixture for the tests that need a database. Calls go through the real command functions with the
// context a_ or b_, two different workspaces. The transcript and the correction events belong to
// a_, so b_ serves as the workspace that must see none of them.
class LearningCommandsTest : public repo::RepositoryTest {
 protected:
  // The base set-up comes first, because saving the transcript uses the pool and the context a_ of
  // the base fixture.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = repo::TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), std::nullopt).value();
  }
  // One event of its own subject (or of `subject`), committed; its id.
  std::string append(CorrectionAction action, const std::string& original, const std::string& final_text,
                     const std::string& subject) {
    // A function that returns a value cannot use ASSERT, so failures are recorded with EXPECT and
    // the id falls back to an empty string.
    auto tx = pool().begin();
    EXPECT_TRUE(tx);
    repo::NewCorrectionEvent e;
    e.meeting_id = meeting_;
    e.subject_id = subject;
    e.action = action;
    e.original_text = original;
    e.final_text = final_text;
    auto id = repo::CorrectionEventRepository::append(**tx, a_, e);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(tx->commit());
    return id.value_or("");
  }
  // Records n edits that swap one word of three, each under its own subject ("ship-0", "ship-1",
  // ...), so they count as n separate decisions. A second call with the same `from` would reuse
  // those subjects.
  void edits(int n, const std::string& from, const std::string& to) {
    for (int i = 0; i < n; ++i) {
      append(CorrectionAction::Edit, "we " + from + " today", "we " + to + " today", fmt::format("{}-{}", from, i));
    }
  }
  // Unwraps a reply that must succeed. A failed one is reported with its error and becomes JSON
  // null, so the comparison at the call site still runs.
  ordered_json ok(const Result<nlohmann::ordered_json>& reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(ordered_json());
  }
  // The counterpart of ok(): the reply must be a failure, and its message is returned. An
  // unexpected success gives an empty string.
  std::string error(const Result<nlohmann::ordered_json>& reply) {
    EXPECT_FALSE(reply);
    return reply ? "" : reply.error().message();
  }
  // Reads one column past the commands, straight from the table. SQL's quote() puts text in single
  // quotes and turns NULL into the word NULL, which is why the expected values look like
  // 'local-user' and NULL. Both arguments are pasted into the statement, so pass plain names and
  // ids only.
  std::string column(const std::string& id, const std::string& name) {
    return text("SELECT quote(" + name + ") FROM learned_rules WHERE id = '" + id + "'").value_or("");
  }

  // The meeting that each event of append() refers to.
  std::string meeting_;
};

TEST_F(LearningCommandsTest, RulesAreWrittenRewordedReviewedAndDeletedOnlyInTheirWorkspace) {
  EXPECT_EQ(ok(api_list_learned_rules(pool(), a_)), ordered_json::array());
  // With learning switched off, a rule the user writes must still be stored and active.
  repo::LearningConfig off;
  off.enabled = false;
  ASSERT_TRUE(repo::SettingsRepository::save_learning_config(pool(), a_, off));

  // The user's rule is born active even with learning off, stored trimmed.
  const std::string id = ok(api_create_learned_rule(pool(), a_, " \n Say \"client\"\t", std::nullopt));
  const std::string scoped = ok(api_create_learned_rule(pool(), a_, "Short", std::string("template:standup")));
  EXPECT_EQ(error(api_create_learned_rule(pool(), a_, " \n ", std::nullopt)), "rule text must not be blank");
  // The scope is read before anything else.
  log::Capture capture;
  // Both the text and the scope are bad here, and the scope's error is the one returned.
  EXPECT_EQ(error(api_create_learned_rule(pool(), a_, " ", std::string("Global\nforged line"))),
            "unknown learned-rule token in database: Global\nforged line");
  // The error keeps the real line break, while the log shows it as a backslash and an n, so the
  // entry stays on one line.
  EXPECT_TRUE(capture.contains("api_create_learned_rule called (scope: Global\\nforged line)"));
  // The two refused calls left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM learned_rules"), 2);

  const ordered_json listed = ok(api_list_learned_rules(pool(), a_));
  ASSERT_EQ(listed.size(), 2u);
  // The list's order is not relied on: each rule is picked out by its id.
  const ordered_json& mine = listed[0]["id"] == id ? listed[0] : listed[1];
  EXPECT_EQ(keys_of(mine), (std::vector<std::string>{"id", "scope", "kind", "rule_text", "status", "origin",
                                                     "support_count"}));
  EXPECT_EQ(mine, ordered_json({{"id", id}, {"scope", "global"}, {"kind", "freeform"}, {"rule_text", "Say \"client\""},
                                {"status", "active"}, {"origin", "user_authored"}, {"support_count", 0}}));
  EXPECT_EQ((listed[0]["id"] == id ? listed[1] : listed[0])["scope"], "template:standup");
  EXPECT_EQ(column(id, "rev"), "1");

  // Each change of another workspace finds no rule; each change here bumps the revision.
  struct Step {
    // `call` runs one command in the given workspace, and `here` is the answer expected from a_.
    // The answer expected from b_ is false at every step.
    const char* what;
    std::function<Result<nlohmann::ordered_json>(const AuthContext&)> call;
    bool here;
  };
  // The steps share one rule and build on each other, so their order matters: a repeated dismissal
  // answers false only because the one before it took effect. The revision goes 1, 2 after the
  // edit, 3 after the dismissal, 4 after the activation and 5 after the deletion, and stays there.
  const std::vector<Step> steps = {
      {"edit", [&](const AuthContext& c) { return api_edit_learned_rule(pool(), c, id, "  Say \"customer\" "); }, true},
      {"activate an active rule", [&](const AuthContext& c) { return api_activate_learned_rule(pool(), c, id); }, false},
      {"dismiss", [&](const AuthContext& c) { return api_dismiss_learned_rule(pool(), c, id); }, true},
      {"dismiss again", [&](const AuthContext& c) { return api_dismiss_learned_rule(pool(), c, id); }, false},
      {"activate a dismissed rule", [&](const AuthContext& c) { return api_activate_learned_rule(pool(), c, id); }, true},
      {"delete", [&](const AuthContext& c) { return api_delete_learned_rule(pool(), c, id); }, true},
      {"delete again", [&](const AuthContext& c) { return api_delete_learned_rule(pool(), c, id); }, false},
      {"edit a deleted rule", [&](const AuthContext& c) { return api_edit_learned_rule(pool(), c, id, "x"); }, false},
      {"activate a deleted rule", [&](const AuthContext& c) { return api_activate_learned_rule(pool(), c, id); }, false},
  };
  int rev = 1;
  for (const auto& step : steps) {
    // The foreign workspace goes first. Had its call changed the rule, the same call from a_ could
    // answer false or the revision would be one too high.
    EXPECT_EQ(ok(step.call(b_)), false) << "another workspace: " << step.what;
    EXPECT_EQ(ok(step.call(a_)), step.here) << step.what;
    if (step.here) ++rev;
    // This holds after the deletion too: the row stays in the table with its revision raised,
    // though the commands no longer find it.
    EXPECT_EQ(column(id, "rev"), std::to_string(rev)) << step.what;
    const std::string what = step.what;
    if (what == "edit") {
      EXPECT_EQ(column(id, "rule_text"), "'Say \"customer\"'");
    } else if (what == "dismiss") {
      // Dismissing a rule also clears the time of its activation.
      EXPECT_EQ(column(id, "activated_at"), "NULL");
    } else if (what == "activate a dismissed rule") {
      EXPECT_EQ(column(id, "activated_by"), "'local-user'");
    }
  }
  // The text is checked before the rule is looked up: a blank text is an error even for an unknown
  // id, where a usable text would answer false.
  EXPECT_EQ(error(api_edit_learned_rule(pool(), a_, "no-such-rule", "\t")), "rule text must not be blank");
  // What remains is the rule scoped to the template.
  EXPECT_EQ(ok(api_list_learned_rules(pool(), a_)).size(), 1u);
  EXPECT_EQ(ok(api_list_learned_rules(pool(), b_)), ordered_json::array());

  AuthContext viewer = a_;
  // A viewer is refused the change but can still read the list.
  viewer.roles = {Role::Viewer};
  EXPECT_EQ(error(api_dismiss_learned_rule(pool(), viewer, scoped)), kNotAllowedToChange);
  EXPECT_EQ(ok(api_list_learned_rules(pool(), viewer)).size(), 1u);
}

TEST_F(LearningCommandsTest, ADeletedRuleMayBeProposedAgainADismissedOneNever) {
  // Three edits with the same replacement are enough for one mined rule.
  edits(3, "ship", "deliver");
  EXPECT_EQ(ok(api_mine_learned_rules(pool(), a_)), 1);
  // Mining the same corrections again adds nothing, since the rule already exists.
  EXPECT_EQ(ok(api_mine_learned_rules(pool(), a_)), 0);
  EXPECT_EQ(ok(api_mine_learned_rules(pool(), b_)), 0);  // another workspace has no corrections
  const std::string id = ok(api_list_learned_rules(pool(), a_))[0]["id"];

  EXPECT_EQ(ok(api_dismiss_learned_rule(pool(), a_, id)), true);
  // The dismissed rule still blocks its own proposal; once it is deleted, the same three edits
  // yield it again under a new id.
  EXPECT_EQ(ok(api_mine_learned_rules(pool(), a_)), 0);
  EXPECT_EQ(ok(api_delete_learned_rule(pool(), a_, id)), true);
  EXPECT_EQ(ok(api_mine_learned_rules(pool(), a_)), 1);
  const ordered_json again = ok(api_list_learned_rules(pool(), a_));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]["id"], id);
  EXPECT_EQ(again[0]["rule_text"], "Say \"deliver\" rather than \"ship\".");
  EXPECT_EQ(again[0]["support_count"], 3);

  // Without its table the mining query fails, which shows that a database error reaches both the
  // caller and the log.
  exec("DROP TABLE correction_events");
  log::Capture capture;
  EXPECT_TRUE(error(api_mine_learned_rules(pool(), a_)).starts_with("database error: "));
  EXPECT_TRUE(capture.contains("Mining failed: database error: "));
}

// Events of one subject each unless named; `n` is the order of creation.
struct Decision {
  CorrectionAction action;
  std::string original, final_text, subject;
};
// Builds an event without a database. The padded id and the time both grow with n, so n = 39 gives
// "e0039" at 00:00:39. An empty subject becomes "s39", distinct for each n.
repo::CorrectionEvent event_of(int n, const Decision& d, const std::string& meeting = "m") {
  repo::CorrectionEvent e;
  e.id = fmt::format("e{:04}", n);
  e.meeting_id = meeting;
  e.subject_id = d.subject.empty() ? fmt::format("s{}", n) : d.subject;
  e.action = d.action;
  e.original_text = d.original;
  e.final_text = d.final_text;
  e.created_at = fmt::format("2026-01-01T00:{:02}:{:02}+00:00", n / 60, n % 60);
  return e;
}

TEST(BurdenStats, EachSubjectCountsOnceWithItsLastDecision) {
  const auto E = CorrectionAction::Edit, A = CorrectionAction::Approve, R = CorrectionAction::Reject,
             S = CorrectionAction::Restore;
  struct Case {
    const char* what;
    std::vector<Decision> decisions;
    // The fields are the subjects reviewed, those accepted as written, and the mean burden.
    BurdenWindow overall;
  };
  // Burden runs from 0 for text approved unchanged to 1.0 for a rejection, so one of each averages
  // 0.5. In the third case only the approval counts: it changes one word of four, hence 0.25, and
  // is not accepted as written.
  const std::vector<Case> cases = {
      {"nothing reviewed", {}, {0, 0, 0.0}},
      {"an approval as written and a rejection", {{A, "a b", "a b", ""}, {R, "x", "", ""}}, {2, 1, 0.5}},
      {"an edit later approved counts once, with the approval",
       {{E, "a b c d", "z z z z", "b"}, {A, "a b c d", "a b c z", "b"}}, {1, 0, 0.25}},
      {"a rejection later restored is not counted", {{R, "x", "", "b"}, {S, "x", "", "b"}}, {0, 0, 0.0}},
      {"a restoration later rejected counts 1.0", {{S, "x", "", "b"}, {R, "x", "", "b"}}, {1, 0, 1.0}},
  };
  for (const auto& c : cases) {
    std::vector<repo::CorrectionEvent> events;
    for (std::size_t i = 0; i < c.decisions.size(); ++i) events.push_back(event_of(static_cast<int>(i), c.decisions[i]));
    std::reverse(events.begin(), events.end());  // newest first, as read
    const BurdenStats stats = compute_burden_stats(events);
    EXPECT_EQ(stats.overall, c.overall) << c.what;
    // So few subjects never fill the two windows, so only the overall figure exists.
    EXPECT_FALSE(stats.recent) << c.what;
  }

  // Equal times: the greater id decides. The same subject id in two meetings is two subjects.
  auto first = event_of(1, {R, "x", "", "b"});
  auto second = event_of(1, {A, "x", "x", "b"});
  // Both events have the same time, and "e9999" is greater than "e0001", so the approval wins with
  // burden 0. With the rejection in the other meeting that makes two subjects, one accepted, mean
  // 0.5.
  second.id = "e9999";
  auto elsewhere = event_of(2, {R, "x", "", "b"}, "other meeting");
  EXPECT_EQ(compute_burden_stats({second, first, elsewhere}).overall, (BurdenWindow{2, 1, 0.5}));

  // 39 subjects have no windows; the 40th gives both, of 20 each, the last 20 decided the recent.
  std::vector<repo::CorrectionEvent> events;
  // The first 20 are rejections and the rest approvals, so the two windows get opposite burdens.
  // These events are listed oldest first, yet the later ones must land in the recent window.
  for (int i = 0; i < 39; ++i) events.push_back(event_of(i, {i < 20 ? R : A, "a", "a", ""}));
  EXPECT_FALSE(compute_burden_stats(events).recent);
  events.push_back(event_of(39, {A, "a", "a", ""}));
  const BurdenStats forty = compute_burden_stats(events);
  EXPECT_EQ(forty.recent, (BurdenWindow{20, 20, 0.0}));
  EXPECT_EQ(forty.earlier, (BurdenWindow{20, 0, 1.0}));
  EXPECT_EQ(forty.overall, (BurdenWindow{40, 20, 0.5}));
}

TEST_F(LearningCommandsTest, StatisticsCountTheWorkspacesCorrectionsAndRules) {
  const ordered_json fresh = ok(api_get_learning_stats(pool(), a_));
  // Comparing the dumped text also fixes the order of the keys and that absent windows are written
  // as null.
  EXPECT_EQ(fresh.dump(),
            R"({"corrections_recorded":0,"rules_active":0,"rules_proposed":0,"burden":{"overall":)"
            R"({"reviewed":0,"accepted_as_written":0,"mean_burden":0.0},"recent":null,"earlier":null}})");

  edits(3, "ship", "deliver");
  append(CorrectionAction::Reject, "drop me", "", "lone");
  ASSERT_TRUE(ok(api_mine_learned_rules(pool(), a_)) == 1);
  (void)ok(api_create_learned_rule(pool(), a_, "Short", std::nullopt));
  // Stored directly through the repository, this rule counts as proposed, while the mined rule and
  // the user's own count as active.
  repo::NewLearnedRule proposed{{}, records::RuleKind::Style, "Formal", records::RuleOrigin::MinedLlm, 0, {}, "llm|x"};
  ASSERT_TRUE(repo::LearnedRuleRepository::create(pool(), a_, proposed, {}));

  const ordered_json stats = ok(api_get_learning_stats(pool(), a_));
  EXPECT_EQ(stats["corrections_recorded"], 4);
  EXPECT_EQ(stats["rules_active"], 2);
  EXPECT_EQ(stats["rules_proposed"], 1);
  EXPECT_EQ(stats["burden"]["overall"]["reviewed"], 4);
  EXPECT_EQ(stats["burden"]["overall"]["accepted_as_written"], 0);
  // Three edits of one word in three cost 1/3 each and the rejection costs 1.0, so the mean is 2.0
  // / 4 = 0.5. The comparison allows for rounding of the thirds.
  EXPECT_DOUBLE_EQ(stats["burden"]["overall"]["mean_burden"].get<double>(), (3 * (1.0 / 3) + 1.0) / 4);
  EXPECT_EQ(ok(api_get_learning_stats(pool(), b_)), fresh);
}

TEST_F(LearningCommandsTest, EvidenceCountsWhatIsGoneAndStaysInItsWorkspace) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(append(CorrectionAction::Edit, "old", "new", fmt::format("s{}", i)));
  std::vector<std::string> evidence = ids;
  evidence.push_back(ids[0]);  // listed twice: found once, missing once
  for (int i = 0; i < 1200; ++i) evidence.push_back(fmt::format("erased-{}", i));
  evidence.push_back(ids[2]);  // found again in its own, later statement
  repo::NewLearnedRule rule{{}, records::RuleKind::Style, "Formal", records::RuleOrigin::MinedDeterministic, 3,
                            evidence, "sig"};
  const std::string id = repo::LearnedRuleRepository::create(pool(), a_, rule, {}).value().value();

  const ordered_json found = ok(api_get_rule_evidence(pool(), a_, id));
  EXPECT_EQ(keys_of(found), (std::vector<std::string>{"events", "missing_count"}));
  ASSERT_EQ(found["events"].size(), 4u);
  // The list has 1205 entries: 4 are found, and the missing ones are the 1200 erased ids plus the
  // repeated ids[0].
  EXPECT_EQ(found["missing_count"], 1201);
  EXPECT_EQ(keys_of(found["events"][0]), (std::vector<std::string>{"id", "meeting_id", "action", "original_text",
                                                                   "final_text", "reason", "created_at"}));
  EXPECT_EQ(found["events"][0]["id"], ids[0]);
  EXPECT_EQ(found["events"][0]["action"], "edit");
  // A reason that was never given stays in the reply as null.
  EXPECT_EQ(found["events"][0]["reason"], nullptr);
  EXPECT_EQ(found["events"][3]["id"], ids[2]);

  const ordered_json none = ordered_json::parse(R"({"events":[],"missing_count":0})");
  // Another workspace gets the same empty reply as an unknown rule, so the answer does not reveal
  // that the rule exists.
  EXPECT_EQ(ok(api_get_rule_evidence(pool(), b_, id)), none);
  EXPECT_EQ(ok(api_get_rule_evidence(pool(), a_, "no-such-rule")), none);
  ASSERT_TRUE(ok(api_delete_learned_rule(pool(), a_, id)) == true);
  EXPECT_EQ(ok(api_get_rule_evidence(pool(), a_, id)), none);
}

TEST_F(LearningCommandsTest, ThePolicyRoundTripsAndAWriteThatChangesNoRowIsRefused) {
  // Nothing has been saved yet, so these are the defaults.
  const ordered_json defaults = ok(api_get_learning_config(pool(), a_));
  EXPECT_EQ(defaults.dump(), R"({"enabled":true,"autoActivate":true,"autoActivateMinSupport":3,"llmMinerEnabled":false})");

  // Stored as given, below 1 included; a new row gets the default provider settings.
  const repo::LearningConfig set{true, false, 0, true};
  EXPECT_EQ(ok(api_set_learning_config(pool(), a_, set)), nullptr);
  EXPECT_EQ(ok(api_get_learning_config(pool(), a_)), to_json(set));
  EXPECT_EQ(text("SELECT provider || ' ' || model || ' ' || whisperModel FROM settings WHERE id = '1'"),
            std::string("ollama llama3.2:latest large-v3"));

  // The settings row is the first workspace's: the other's write stores nothing and says so.
  log::Capture capture;
  const std::string refused = error(api_set_learning_config(pool(), b_, repo::LearningConfig{}));
  EXPECT_TRUE(refused.starts_with("Failed to save the learning configuration: ")) << refused;
  EXPECT_NE(refused.find("the settings belong to another workspace or no longer exist; nothing was saved"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(capture.contains("Failed to save learning config: "));
  // The refused write left the first workspace's policy as it was, and the second still reads the
  // defaults rather than the first one's values.
  EXPECT_EQ(ok(api_get_learning_config(pool(), a_)), to_json(set));
  EXPECT_EQ(ok(api_get_learning_config(pool(), b_)), defaults);

  // An unreadable stored policy is in force as the disabled one.
  exec("UPDATE settings SET learningConfig = '{\"enabled\": 1}'");
  // A number where a boolean belongs makes the policy unreadable. It then reads with learning and
  // activation off, not with the defaults, which have both on.
  EXPECT_EQ(ok(api_get_learning_config(pool(), a_)).dump(),
            R"({"enabled":false,"autoActivate":false,"autoActivateMinSupport":3,"llmMinerEnabled":false})");
}

}  // namespace
}  // namespace pelko::learning
