/*
 * Checks how a learned rule is named, born, changed and chosen. Tokens for origin, status, kind
 * and scope are read strictly, and a refusal carries the refused text. A new rule's status comes
 * from its origin, its support and the policy; later changes can activate or dismiss it but not
 * make it Proposed again. Only active rules are selected, by scope and in id order, and a selected
 * rule can then be turned into an AppliedRule. The functions work on plain values, so no test
 * needs a store or depends on another.
 */
#include <gtest/gtest.h>

#include "records/rule.hpp"

namespace pelko::records {
namespace {

// Nothing is trimmed or changed in case before the match: a capital, a space on either side and an
// empty text are each refused. The error keeps the text as given, including its spaces.
TEST(RuleTokensTest, TokensAreExactAndRefusalsCarryTheText) {
  EXPECT_EQ(records::RuleOrigin::from_token("mined_llm").value(), records::RuleOrigin::MinedLlm);
  EXPECT_EQ(records::RuleStatus::from_token("dismissed").value(), records::RuleStatus::Dismissed);
  EXPECT_EQ(records::RuleKind::from_token("section_preference").value(), records::RuleKind::SectionPreference);
  for (const char* text : {"Mined_llm", " mined_llm", "mined_llm ", ""}) {
    auto r = records::RuleOrigin::from_token(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, text);
  }
  EXPECT_EQ(records::RuleStatus::from_token("Active").error().text, "Active");
  EXPECT_EQ(records::RuleKind::from_token("free form").error().text, "free form");
  // Each kind must be found again from the token it writes, so the two directions cannot drift
  // apart. A kind added later is covered only once it is listed here.
  for (records::RuleKind k : {records::RuleKind::TermSubstitution, records::RuleKind::Style, records::RuleKind::SectionPreference, records::RuleKind::Freeform}) {
    EXPECT_EQ(records::RuleKind::from_token(k.token()).value(), k);
  }
}

// Only the first colon separates, so "template:a:b" is the template "a:b". What follows is kept as
// it stands, spaces included, but must not be empty. "global" takes no argument, so "global:x" is
// refused.
TEST(RuleTokensTest, ScopesParseAtTheFirstColon) {
  struct Case {
    const char* text;
    std::optional<records::RuleScope> scope;  // none: refused
  };
  const Case cases[] = {
      {"global", records::RuleScope()},
      {"template:standup", records::RuleScope(records::RuleScope::Template{"standup"})},
      {"template:a:b", records::RuleScope(records::RuleScope::Template{"a:b"})},
      {"section: Next steps ", records::RuleScope(records::RuleScope::Section{" Next steps "})},
      {"template:", std::nullopt},
      {"section:", std::nullopt},
      {"global:x", std::nullopt},
      {"Global", std::nullopt},
      {"standup", std::nullopt},
      {":x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = records::RuleScope::parse(c.text);
    if (c.scope) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.scope) << c.text;
      // Writing the scope must give back the very text that was parsed, which would fail if the
      // spaces around " Next steps " were trimmed.
      EXPECT_EQ(parsed->to_token(), c.text) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text, c.text);
    }
  }
}

// A deterministically mined rule is born active only when both switches of the policy are on and
// its support reaches the least support. Other origins ignore the policy here: MinedLlm stays
// Proposed even with support 100, and UserAuthored is Active with support 0 and both switches off.
TEST(RuleLifecycleTest, BirthStatusFollowsOriginSupportAndPolicy) {
  // Both switches on, least support 3. The limit is inclusive: support 3 gives Active, support 2
  // gives Proposed.
  const records::BirthPolicy on{true, true, 3};
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, 3, on), records::RuleStatus::Active);
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, 2, on), records::RuleStatus::Proposed);
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, 5, {true, false, 3}), records::RuleStatus::Proposed);
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, 5, {false, true, 3}), records::RuleStatus::Proposed);
  // A least support below 1 counts as 1: a rule nothing supports is never born active.
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, -1, {true, true, -2}), records::RuleStatus::Proposed);
  // A plain comparison would let 0 reach a least support of 0. With the limit raised to 1, support
  // 0 falls short and support 1 on the next line is enough.
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, 0, {true, true, 0}), records::RuleStatus::Proposed);
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedDeterministic, 1, {true, true, 0}), records::RuleStatus::Active);
  EXPECT_EQ(records::initial_status(records::RuleOrigin::MinedLlm, 100, on), records::RuleStatus::Proposed);
  EXPECT_EQ(records::initial_status(records::RuleOrigin::UserAuthored, 0, {false, false, 3}), records::RuleStatus::Active);
}

// Dismissing is not final: Dismissed to Active is allowed, as is Active to Dismissed. Proposed can
// only be left, so a dismissed rule cannot go back to waiting for a decision.
TEST(RuleLifecycleTest, NothingReturnsToProposedAndNoStatusChangesToItself) {
  const records::RuleStatus all[] = {records::RuleStatus::Proposed, records::RuleStatus::Active, records::RuleStatus::Dismissed};
  for (records::RuleStatus from : all) {
    EXPECT_FALSE(records::status_change_allowed(from, from)) << from.token();
    EXPECT_FALSE(records::status_change_allowed(from, records::RuleStatus::Proposed)) << from.token();
    // Any live rule other than a dismissed one can be dismissed, and any that is not active can be activated.
    EXPECT_EQ(records::status_change_allowed(from, records::RuleStatus::Dismissed), from != records::RuleStatus::Dismissed) << from.token();
    EXPECT_EQ(records::status_change_allowed(from, records::RuleStatus::Active), from != records::RuleStatus::Active) << from.token();
  }
}

// The list starts with "b" before "a", so the sorted result must come from the selection and not
// from the input. Rule "p" is global and "d" has a section scope like "ab", so both are left out
// for their status alone.
TEST(RuleSelectionTest, ActiveRulesApplyByScopeInIdOrder) {
  auto rule = [](std::string id, records::RuleScope scope, records::RuleStatus status = records::RuleStatus::Active) {
    return records::LearnedRule{std::move(id), std::move(scope), records::RuleKind::Style, "text", status, records::RuleOrigin::UserAuthored, 0};
  };
  const std::vector<records::LearnedRule> rules{
      rule("b", records::RuleScope()),
      rule("a", records::RuleScope()),
      rule("ab", records::RuleScope::Section{"Decisions"}),
      rule("t", records::RuleScope::Template{"standup"}),
      rule("p", records::RuleScope(), records::RuleStatus::Proposed),
      rule("d", records::RuleScope::Section{"x"}, records::RuleStatus::Dismissed),
  };
  // The selection gives pointers to rules; the ids are copied out so that each check compares
  // plain strings.
  auto ids = [&](const std::optional<std::string>& template_id) {
    std::vector<std::string> out;
    for (const records::LearnedRule* r : records::select_applicable_rules(rules, template_id)) out.push_back(r->id);
    return out;
  };
  // Without a template the global and section rules still apply. Naming "standup" adds rule "t",
  // while "Standup" adds nothing because template ids are compared by case.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(ids("standup"), (std::vector<std::string>{"a", "ab", "b", "t"}));
  EXPECT_EQ(ids("Standup"), (std::vector<std::string>{"a", "ab", "b"}));

  // Index 3 is rule "t", so this depends on the order of the list above. The applied form keeps
  // only id, text and scope, with the scope turned into its token.
  const records::AppliedRule applied = records::AppliedRule::from_rule(rules[3]);
  EXPECT_EQ(applied, (records::AppliedRule{"t", "text", "template:standup"}));
}

}  // namespace
}  // namespace pelko::records
