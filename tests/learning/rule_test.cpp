/*
 * Checks the values and functions that govern learned rules: parsing their tokens, the status a
 * rule is born with, the status changes allowed, and the choice of rules for a template. Each test
 * builds its own input and calls the functions directly, so the tests share no state and can run
 * in any order. Expectations are exact, down to the text that a refused token hands back and the
 * order of the selected ids.
 */
#include <gtest/gtest.h>

#include "learning/rule.hpp"

namespace pelko::learning {
namespace {

TEST(RuleTokensTest, TokensAreExactAndRefusalsCarryTheText) {
  EXPECT_EQ(RuleOrigin::from_token("mined_llm").value(), RuleOrigin::MinedLlm);
  EXPECT_EQ(RuleStatus::from_token("dismissed").value(), RuleStatus::Dismissed);
  EXPECT_EQ(RuleKind::from_token("section_preference").value(), RuleKind::SectionPreference);
  // The parser neither folds case nor trims: a capital letter or a blank at either end is enough
  // for a refusal, and the error returns the input unchanged.
  for (const char* text : {"Mined_llm", " mined_llm", "mined_llm ", ""}) {
    auto r = RuleOrigin::from_token(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, text);
  }
  EXPECT_EQ(RuleStatus::from_token("Active").error().text, "Active");
  EXPECT_EQ(RuleKind::from_token("free form").error().text, "free form");
  // A round trip through token() and from_token() must give the same kind again, so a token
  // spelled differently on the two sides fails here.
  for (RuleKind k : {RuleKind::TermSubstitution, RuleKind::Style, RuleKind::SectionPreference, RuleKind::Freeform}) {
    EXPECT_EQ(RuleKind::from_token(k.token()).value(), k);
  }
}

TEST(RuleTokensTest, ScopesParseAtTheFirstColon) {
  struct Case {
    const char* text;
    std::optional<RuleScope> scope;  // none: refused
  };
  // Text after the first colon is kept as it stands: "template:a:b" names the template "a:b", and
  // the blanks around "Next steps" belong to the section name. A prefix with nothing after it is
  // refused, as is "global" with a suffix.
  const Case cases[] = {
      {"global", RuleScope()},
      {"template:standup", RuleScope(RuleScope::Template{"standup"})},
      {"template:a:b", RuleScope(RuleScope::Template{"a:b"})},
      {"section: Next steps ", RuleScope(RuleScope::Section{" Next steps "})},
      {"template:", std::nullopt},
      {"section:", std::nullopt},
      {"global:x", std::nullopt},
      {"Global", std::nullopt},
      {"standup", std::nullopt},
      {":x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = RuleScope::parse(c.text);
    if (c.scope) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.scope) << c.text;
      EXPECT_EQ(parsed->to_token(), c.text) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text, c.text);
    }
  }
}

TEST(RuleLifecycleTest, BirthStatusFollowsOriginSupportAndPolicy) {
  // For deterministic rules both flags must be true and the support must reach the third value.
  // Support 3 against 3 gives Active, 2 gives Proposed, and clearing either flag gives Proposed
  // even with support 5.
  const BirthPolicy on{true, true, 3};
  EXPECT_EQ(initial_status(RuleOrigin::MinedDeterministic, 3, on), RuleStatus::Active);
  EXPECT_EQ(initial_status(RuleOrigin::MinedDeterministic, 2, on), RuleStatus::Proposed);
  EXPECT_EQ(initial_status(RuleOrigin::MinedDeterministic, 5, {true, false, 3}), RuleStatus::Proposed);
  EXPECT_EQ(initial_status(RuleOrigin::MinedDeterministic, 5, {false, true, 3}), RuleStatus::Proposed);
  EXPECT_EQ(initial_status(RuleOrigin::MinedDeterministic, -1, {true, true, -2}), RuleStatus::Active);
  // Origin outweighs the numbers: support of 100 does not activate a MinedLlm rule, while a
  // UserAuthored one is Active with both flags off.
  EXPECT_EQ(initial_status(RuleOrigin::MinedLlm, 100, on), RuleStatus::Proposed);
  EXPECT_EQ(initial_status(RuleOrigin::UserAuthored, 0, {false, false, 3}), RuleStatus::Active);
}

TEST(RuleLifecycleTest, NothingReturnsToProposedAndNoStatusChangesToItself) {
  const RuleStatus all[] = {RuleStatus::Proposed, RuleStatus::Active, RuleStatus::Dismissed};
  for (RuleStatus from : all) {
    EXPECT_FALSE(status_change_allowed(from, from)) << from.token();
    EXPECT_FALSE(status_change_allowed(from, RuleStatus::Proposed)) << from.token();
    // Any live rule other than a dismissed one can be dismissed, and any that is not active can be activated.
    EXPECT_EQ(status_change_allowed(from, RuleStatus::Dismissed), from != RuleStatus::Dismissed) << from.token();
    EXPECT_EQ(status_change_allowed(from, RuleStatus::Active), from != RuleStatus::Active) << from.token();
  }
}

TEST(RuleSelectionTest, ActiveRulesApplyByScopeInIdOrder) {
  auto rule = [](std::string id, RuleScope scope, RuleStatus status = RuleStatus::Active) {
    return LearnedRule{std::move(id), std::move(scope), RuleKind::Style, "text", status, RuleOrigin::UserAuthored, 0};
  };
  // The ids are listed out of order so that the sorted result proves something.
  const std::vector<LearnedRule> rules{
      rule("b", RuleScope()),
      rule("a", RuleScope()),
      rule("ab", RuleScope::Section{"Decisions"}),
      rule("t", RuleScope::Template{"standup"}),
      rule("p", RuleScope(), RuleStatus::Proposed),
      rule("d", RuleScope::Section{"x"}, RuleStatus::Dismissed),
  };
  auto ids = [&](const std::optional<std::string>& template_id) {
    std::vector<std::string> out;
    for (const LearnedRule* r : select_applicable_rules(rules, template_id)) out.push_back(r->id);
    return out;
  };
  // Section rules are selected with or without a template, whereas a template rule needs an exact,
  // case-sensitive match.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(ids("standup"), (std::vector<std::string>{"a", "ab", "b", "t"}));
  EXPECT_EQ(ids("Standup"), (std::vector<std::string>{"a", "ab", "b"}));

  // Index 3 is rule "t" in the list above, so reordering that list breaks this check.
  const AppliedRule applied = AppliedRule::from_rule(rules[3]);
  EXPECT_EQ(applied, (AppliedRule{"t", "text", "template:standup"}));
}

}  // namespace
}  // namespace pelko::learning
