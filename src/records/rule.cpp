/*
 * Converts rule scopes to and from their stored tokens, settles a rule's first status and its
 * later changes, and picks the rules for one generation. A scope that parse accepts is written
 * back by to_token as the same text. The status decided here matters to the selection, which
 * passes over rules that are not active.
 */
#include "records/rule.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelko::records {

TokenResult<RuleScope> RuleScope::parse(std::string_view text) {
  if (text == "global") return RuleScope(Global{});
  const auto colon = text.find(':');
  // The npos test has to come first, since npos + 1 wraps to 0 and would pass the size test.
  // "template:" has its colon at 8 and size 9, so 9 < 9 fails and the empty id is refused.
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    const std::string_view prefix = text.substr(0, colon);
    const std::string rest(text.substr(colon + 1));
    if (prefix == "template") return RuleScope(Template{rest});
    if (prefix == "section") return RuleScope(Section{rest});
  }
  return std::unexpected(UnknownToken{std::string(text)});
}

std::string RuleScope::to_token() const {
  struct Writer {
    std::string operator()(const Global&) const { return "global"; }
    std::string operator()(const Template& t) const { return fmt::format("template:{}", t.id); }
    std::string operator()(const Section& s) const { return fmt::format("section:{}", s.title); }
  };
  return std::visit(Writer{}, value_);
}

AppliedRule AppliedRule::from_rule(const LearnedRule& rule) {
  return AppliedRule{rule.id, rule.rule_text, rule.scope.to_token()};
}

RuleStatus initial_status(RuleOrigin origin, std::int64_t support_count, const BirthPolicy& policy) {
  switch (origin.value()) {
    case RuleOrigin::UserAuthored: return RuleStatus::Active;
    case RuleOrigin::MinedLlm: return RuleStatus::Proposed;
    case RuleOrigin::MinedDeterministic:
      // With the default policy a support of 2 gives Proposed and 3 gives Active. A configured
      // minimum of 0 is raised to 1, so a rule with support 0 stays proposed.
      return policy.enabled && policy.auto_activate && support_count >= least_support(policy.auto_activate_min_support)
                 ? RuleStatus::Active
                 : RuleStatus::Proposed;
  }
  return RuleStatus::Proposed;
}

bool status_change_allowed(RuleStatus from, RuleStatus to) {
  switch (from.value()) {
    case RuleStatus::Proposed: return to == RuleStatus::Active || to == RuleStatus::Dismissed;
    case RuleStatus::Active: return to == RuleStatus::Dismissed;
    case RuleStatus::Dismissed: return to == RuleStatus::Active;
  }
  return false;
}

std::vector<const LearnedRule*> select_applicable_rules(const std::vector<LearnedRule>& rules,
                                                        const std::optional<std::string>& template_id) {
  // The pointers lead into the caller's vector, which must outlive the result and not be resized
  // meanwhile.
  std::vector<const LearnedRule*> selected;
  for (const auto& rule : rules) {
    if (rule.status != RuleStatus::Active) continue;
    const auto& scope = rule.scope.value();
    // std::get throws on the wrong alternative; it is reached only once Global and Section are
    // ruled out and a template id is given.
    const bool applies = std::holds_alternative<RuleScope::Global>(scope) ||
                         std::holds_alternative<RuleScope::Section>(scope) ||
                         (template_id && std::get<RuleScope::Template>(scope).id == *template_id);
    if (applies) selected.push_back(&rule);
  }
  // std::string compares byte for byte (as unsigned char), a prefix first.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const LearnedRule* a, const LearnedRule* b) { return a->id < b->id; });
  return selected;
}

}  // namespace pelko::records
