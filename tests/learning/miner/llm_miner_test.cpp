// The model-assisted rule miner: what the model is shown, how its reply is
// read, and a pass over a real database with a stand-in model.

#include "learning/llm_miner.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using repo::CorrectionAction;
using repo::CorrectionEvent;

// Checks the model-assisted miner first in pieces and then as a whole. Correction events are
// reduced to items, the items become a prompt, and the model's reply is parsed into rules
// identified by signature. A guard that admits one pass per workspace is tested by itself. The
// last test runs complete passes over a real database, with provider lookup and completion
// replaced by lambdas that record what they were given, so it can tell a pass that asked the model
// from one that stopped earlier.
CorrectionEvent event(std::string subject, CorrectionAction action, std::optional<std::string> original,
                      std::optional<std::string> final_text = std::nullopt,
                      std::optional<std::string> section = std::nullopt) {
  CorrectionEvent e;
  // Built before subject is moved from below. Two events of one subject get the same id, which
  // does no harm here because the collected items carry no id.
  e.id = "e-" + subject;
  e.meeting_id = "m1";
  e.subject_id = std::move(subject);
  e.action = action;
  e.original_text = std::move(original);
  e.final_text = std::move(final_text);
  e.section_title = std::move(section);
  return e;
}

// The list runs newest first, so the first event met for a subject decides. For b1 that is the
// approval, which hides its older edit. An edit without drafted text (b4) and a restore (b6) give
// no item either.
TEST(LlmMiner, TheModelSeesEachSubjectsLatestEditOrRejection) {
  // Newest first.
  const std::vector<CorrectionEvent> events = {
      event("b1", CorrectionAction::Approve, "Ship v2", "Ship v2"),
      event("b1", CorrectionAction::Edit, "Ship v2", "Deliver v2"),  // older than the approval: not shown
      event("b2", CorrectionAction::Edit, "Budget is fine", "Budget is OK", std::string("Finance")),
      event("b3", CorrectionAction::Reject, "Small talk", std::nullopt, std::string("Notes")),
      event("b4", CorrectionAction::Edit, std::nullopt, "no drafted text"),
      event("b5", CorrectionAction::Edit, "Empty final", std::nullopt),
      event("b6", CorrectionAction::Restore, "Back", std::nullopt),
  };
  const auto items = collect_llm_mining_items(events);
  // Items keep the order of the events. A missing final text becomes an empty string, for the
  // rejection of b3 as well as for the edit of b5.
  const std::vector<LlmMiningItem> expected = {
      {"Budget is fine", "Budget is OK", std::string("Finance"), "edit"},
      {"Small talk", "", std::string("Notes"), "reject"},
      {"Empty final", "", std::nullopt, "edit"},
  };
  EXPECT_EQ(items, expected);

  const auto prompt = build_llm_mining_prompt(items);
  // The exact length catches a change in the middle of the system prompt, which the checks of its
  // start and end would let through.
  EXPECT_EQ(prompt.system.size(), 1134u);
  EXPECT_TRUE(prompt.system.starts_with("You study how a user edits AI-written meeting summaries"));
  EXPECT_TRUE(prompt.system.ends_with("describe only the editing preference."));
  // The heading uses the arrow character while the numbered lines use "->". A rejection shows just
  // the drafted text, and an item without a section has no bracketed prefix.
  EXPECT_EQ(prompt.user,
            "Here are recent corrections (what the model wrote \u2192 what the user kept):\n\n"
            "1. [in section: Finance] \"Budget is fine\" -> \"Budget is OK\"\n"
            "2. [in section: Notes] REJECTED: \"Small talk\"\n"
            "3. \"Empty final\" -> \"\"\n"
            "\nName the editing preferences you can justify from repeated patterns above.");

  // Of 75 items the first 60 are listed and the last 15 left out. The leading newline in the
  // searches ties the number to the start of a line.
  std::vector<LlmMiningItem> many(75, {"a", "b", std::nullopt, "edit"});
  const auto capped = build_llm_mining_prompt(many).user;
  EXPECT_NE(capped.find("\n60. \"a\""), std::string::npos);
  EXPECT_EQ(capped.find("\n61. "), std::string::npos);
}

// Signatures are compared because they carry the normalised form: " Use short bullets. " becomes
// llm|global|use short bullets, without the outer spaces, capital and full stop. Term rules use
// from=>to in place of the text.
TEST(LlmMiner, RepliesAreReadLenientlyButRulesStrictly) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> signatures;
    // The default lets most cases leave out the known signatures.
    std::vector<std::string> existing = {};
  };
  // A broken first object ends the reading even when a good one follows. A rule with an empty
  // section name is dropped alone and its neighbour survives. Results are sorted by signature, so
  // llm comes before term_substitution whatever the order in the reply.
  const std::vector<Case> cases = {
      {"fenced", "```json\n{\"rules\": [{\"kind\": \"style\", \"rule\": \" Use short bullets. \"}]}\n```",
       {"llm|global|use short bullets"}},
      {"first object broken", R"(note {"rules": [ } and then {"rules": [{"kind": "style", "rule": "x y"}]})", {}},
      {"no object", "nothing to learn", {}},
      {"a rule member that is not text spoils the reply", R"({"rules": [{"kind": "style", "rule": 3}]})", {}},
      {"no rules key", R"({"other": 1})", {}},
      {"term without to", R"({"rules": [{"kind": "term_substitution", "from": "aksiyon"}]})", {}},
      {"term normalising to the same", R"({"rules": [{"kind": "term_substitution", "from": "Ship!", "to": "ship"}]})",
       {}},
      {"term", R"({"rules": [{"kind": "term_substitution", "from": "Aksiyon", "to": "Takip", "scope": null}]})",
       {"term_substitution|global|aksiyon=>takip"}},
      {"capitalised kind is free form", R"({"rules": [{"kind": "Style", "rule": "Be brief."}]})",
       {"llm|global|be brief"}},
      {"empty section scope dropped, section kept",
       R"({"rules": [{"kind": "style", "scope": "section:", "rule": "a b"},
                     {"kind": "section_preference", "scope": "section:Risks", "rule": "Keep it short"}]})",
       {"llm|section:Risks|keep it short"}},
      {"first of two equal signatures", R"({"rules": [{"rule": "Be brief"}, {"rule": "be brief!"}]})",
       {"llm|global|be brief"}},
      {"a known signature", R"({"rules": [{"rule": "Be brief"}, {"rule": "Avoid jargon"}]})",
       {"llm|global|avoid jargon"},
       {"llm|global|be brief"}},
      {"ordered by signature", R"({"rules": [{"rule": "zeta"}, {"kind": "term_substitution", "from": "a", "to": "b"}]})",
       {"llm|global|zeta", "term_substitution|global|a=>b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : parse_llm_reply(c.reply, c.existing)) got.push_back(r.signature);
    EXPECT_EQ(got, c.signatures) << c.name;
  }
  // The readable text keeps the model's capitals, although the signature of the same rule is in
  // lower case.
  auto term = parse_llm_reply(R"({"rules": [{"kind": "term_substitution", "from": "Aksiyon", "to": "Takip"}]})", {});
  ASSERT_EQ(term.size(), 1u);
  EXPECT_EQ(term[0].rule_text, "Say \"Takip\" rather than \"Aksiyon\".");
  EXPECT_EQ(term[0].kind, records::RuleKind::TermSubstitution);
  // The reply names no correction events, so a parsed rule arrives without support or evidence.
  EXPECT_EQ(term[0].support_count, 0);
  EXPECT_TRUE(term[0].evidence.empty());
}

// A pass holds its workspace for as long as the object returned by try_begin lives.
TEST(LlmMiner, OnePassPerWorkspaceAtATime) {
  LlmMiningRuns runs;
  auto first = runs.try_begin("w1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(runs.try_begin("w1"));
  // Another workspace is not held up by w1. This result is a temporary and is gone at the end of
  // the statement.
  EXPECT_TRUE(runs.try_begin("w2"));
  // Destroying the held object is what frees w1 for the next attempt.
  first.reset();
  EXPECT_TRUE(runs.try_begin("w1"));
}

class LlmMiningPassTest : public repo::RepositoryTest {
 protected:
  // The base SetUp has to run first, since pool() and a_ are used right after it. The
  // model-assisted miner is off in a default config and must be switched on here.
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = repo::TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), std::nullopt).value();
    repo::LearningConfig config;
    config.llmMinerEnabled = true;
    ASSERT_TRUE(repo::SettingsRepository::save_learning_config(pool(), a_, config));
    services_.resolve_provider = [this](const AuthContext&, const std::string& provider,
                                        const std::string& model) -> Result<llm::ProviderConfig> {
      resolved_ = provider + "/" + model;
      return llm::ProviderConfig{};
    };
    // The size of prompts_ tells how often the model was asked. reply_ is read at call time, so a
    // test may change it between passes.
    services_.complete = [this](const llm::ProviderConfig&, const std::string&,
                                const std::string& user) -> Result<std::string> {
      prompts_.push_back(user);
      return reply_;
    };
  }
  // The subject number is the count of events already stored, so append(2) makes b0 and b1 and a
  // later append(1) makes b2. Reused subjects would replace earlier edits instead of adding to
  // them.
  void append(int n) {
    for (int i = 0; i < n; ++i) {
      auto tx = pool().begin();
      ASSERT_TRUE(tx);
      const std::string subject = fmt::format("b{}", count("SELECT COUNT(*) FROM correction_events"));
      repo::NewCorrectionEvent e;
      e.meeting_id = meeting_;
      e.subject_id = subject;
      e.action = CorrectionAction::Edit;
      e.original_text = "Mail ana@example.com the notes";
      e.final_text = "Send the notes";
      ASSERT_TRUE(repo::CorrectionEventRepository::append(**tx, a_, e));
      ASSERT_TRUE(tx->commit());
    }
  }

  std::string meeting_;
  LlmMiningServices services_;
  std::string reply_ = R"({"rules": [{"kind": "style", "rule": "Prefer plain verbs."}]})";
  std::vector<std::string> prompts_;
  std::string resolved_;
};

TEST_F(LlmMiningPassTest, RulesAreProposedFromRedactedCorrections) {
  append(2);
  // Two corrections are below the minimum and the third, added next, reaches it. The empty
  // prompts_ shows that the pass stopped before asking the model.
  EXPECT_EQ(mine_rules_with_llm(pool(), a_, services_).value(), 0u);  // too few corrections
  EXPECT_TRUE(prompts_.empty());

  append(1);
  repo::RedactionConfig redaction;
  redaction.enabled = true;
  ASSERT_TRUE(repo::SettingsRepository::save_redaction_config(pool(), a_, redaction));
  log::Capture capture;
  EXPECT_EQ(mine_rules_with_llm(pool(), a_, services_).value(), 1u);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].find("ana@example.com"), std::string::npos);
  EXPECT_NE(prompts_[0].find("[EMAIL]"), std::string::npos);
  EXPECT_TRUE(capture.contains("LLM mining pass created 1 rule(s)"));
  EXPECT_EQ(text("SELECT status FROM learned_rules"), std::string("proposed"));  // whatever autoActivate says
  EXPECT_EQ(text("SELECT origin FROM learned_rules"), std::string("mined_llm"));
  EXPECT_EQ(text("SELECT signature FROM learned_rules"), std::string("llm|global|prefer plain verbs"));

  // The same rule again is known by its signature.
  EXPECT_EQ(mine_rules_with_llm(pool(), a_, services_).value(), 0u);

  // A running pass of the workspace keeps a second one from starting.
  {
    // Held under the tenant id, the key the pass itself uses. The end of this block releases it
    // for the passes below.
    auto running = services_.runs->try_begin(a_.tenant_id);
    log::Capture skipped;
    EXPECT_EQ(mine_rules_with_llm(pool(), a_, services_).value(), 0u);
    EXPECT_TRUE(skipped.contains("LLM mining already in flight for this workspace; skipping"));
  }
  // The first successful pass and its repeat asked the model; the pass with too few corrections
  // and the skipped one did not.
  EXPECT_EQ(prompts_.size(), 2u);

  // The model's failure is the pass's error.
  services_.complete = [](const llm::ProviderConfig&, const std::string&, const std::string&) -> Result<std::string> {
    return fail(std::string("Could not connect to the configured LLM provider"));
  };
  EXPECT_EQ(mine_rules_with_llm(pool(), a_, services_).error().message(),
            "Could not connect to the configured LLM provider");

  // With the model-assisted miner off nothing is asked.
  ASSERT_TRUE(repo::SettingsRepository::save_learning_config(pool(), a_, {}));
  // The completion still fails at this point, so a value of 0 in place of an error proves the
  // model was not called.
  EXPECT_EQ(mine_rules_with_llm(pool(), a_, services_).value(), 0u);
}

}  // namespace
}  // namespace pelko::learning
