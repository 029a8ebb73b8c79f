#pragma once
// The vocabulary of learned rules: where a rule came from, its review status,
// its kind and its scope, each with its exact stored token; the status a rule
// is born with and the changes allowed afterwards; the snapshot of a rule that
// a generated summary keeps; and the selection of the rules that apply to one
// generation.
//
// Tokens are compared byte for byte: no trimming, no case folding. A text
// outside a vocabulary is refused with an UnknownToken carrying the whole
// text as it was given.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::records {

// A text that is not a token of its vocabulary, copied as given.
struct UnknownToken {
  std::string text;
  bool operator==(const UnknownToken&) const = default;
};

template <class T>
using TokenResult = std::expected<T, UnknownToken>;

namespace detail {
template <class T, std::size_t N>
TokenResult<T> match(const std::array<std::string_view, N>& tokens, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (tokens[i] == text) return T(static_cast<typename T::Value>(i));
  }
  return std::unexpected(UnknownToken{std::string(text)});
}
}  // namespace detail

// Declares a closed vocabulary: the enum values in order, their tokens,
// from_token and token().
#define PELKO_LEARNING_TOKEN_TYPE(Name)                                                               \
 public:                                                                                             \
  constexpr Name(Value v) : value_(v) {} /* NOLINT(google-explicit-constructor) */                   \
  static TokenResult<Name> from_token(std::string_view text) { return detail::match<Name>(kTokens, text); } \
  constexpr std::string_view token() const { return kTokens[value_]; }                               \
  constexpr Value value() const { return value_; }                                                    \
  constexpr bool operator==(const Name&) const = default;                                            \
                                                                                                     \
 private:                                                                                            \
  Value value_;

// Who proposed the rule.
class RuleOrigin {
 public:
  enum Value { MinedDeterministic, MinedLlm, UserAuthored };
  static constexpr std::array<std::string_view, 3> kTokens{"mined_deterministic", "mined_llm", "user_authored"};
  PELKO_LEARNING_TOKEN_TYPE(RuleOrigin)
};

// Proposed rules wait for the user; only active ones shape prompts; dismissed
// ones stay as live rows so that their signature is never proposed again.
class RuleStatus {
 public:
  enum Value { Proposed, Active, Dismissed };
  static constexpr std::array<std::string_view, 3> kTokens{"proposed", "active", "dismissed"};
  PELKO_LEARNING_TOKEN_TYPE(RuleStatus)
};

class RuleKind {
 public:
  enum Value { TermSubstitution, Style, SectionPreference, Freeform };
  static constexpr std::array<std::string_view, 4> kTokens{"term_substitution", "style", "section_preference",
                                                           "freeform"};
  PELKO_LEARNING_TOKEN_TYPE(RuleKind)
};

#undef PELKO_LEARNING_TOKEN_TYPE

// Where a rule applies: everywhere ("global"), to one template
// ("template:<id>") or to sections with one title ("section:<title>").
class RuleScope {
 public:
  struct Global {
    bool operator==(const Global&) const = default;
  };
  struct Template {
    std::string id;
    bool operator==(const Template&) const = default;
  };
  struct Section {
    std::string title;
    bool operator==(const Section&) const = default;
  };

  RuleScope() = default;  // global
  RuleScope(Global g) : value_(g) {}               // NOLINT(google-explicit-constructor)
  RuleScope(Template t) : value_(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  RuleScope(Section s) : value_(std::move(s)) {}   // NOLINT(google-explicit-constructor)

  // Exactly "global" is global. Otherwise the text is split at its first
  // colon: "template" or "section" before it and a non-empty rest after it
  // (further colons and spaces kept) give the template id or section title.
  // Anything else ("Global", "template:", "global:x", no colon) is refused.
  static TokenResult<RuleScope> parse(std::string_view text);
  std::string to_token() const;

  const std::variant<Global, Template, Section>& value() const { return value_; }
  bool operator==(const RuleScope&) const = default;

 private:
  std::variant<Global, Template, Section> value_;
};

// A learned rule as the repositories read it.
struct LearnedRule {
  std::string id;
  RuleScope scope;
  RuleKind kind = RuleKind::Freeform;
  std::string rule_text;  // plain language, injected verbatim into prompts; never blank
  RuleStatus status = RuleStatus::Proposed;
  RuleOrigin origin = RuleOrigin::UserAuthored;
  std::int64_t support_count = 0;  // correction events backing the rule

  bool operator==(const LearnedRule&) const = default;
};

// The snapshot of one rule as it shaped one summary: its id, its text at
// generation time and its scope token.
struct AppliedRule {
  std::string rule_id;
  std::string rule_text;
  std::string scope;

  static AppliedRule from_rule(const LearnedRule& rule);
  bool operator==(const AppliedRule&) const = default;
};

// The learning policy a new mined rule's status depends on.
struct BirthPolicy {
  bool enabled = true;
  bool auto_activate = true;
  std::int64_t auto_activate_min_support = 3;
};

// The least support a policy asks for, where a value below 1 counts as 1: a
// stored 0 or a negative number must not make a rule that nothing supports
// look supported.
inline std::int64_t least_support(std::int64_t configured) { return configured < 1 ? 1 : configured; }

// A rule the user wrote is born active; a model-mined rule proposed; a
// deterministic one active when learning and auto-activation are on and its
// support reaches the least support, else proposed.
RuleStatus initial_status(RuleOrigin origin, std::int64_t support_count, const BirthPolicy& policy);

// proposed -> active or dismissed; active -> dismissed; dismissed -> active.
// Nothing leads back to proposed, and a change to the same status is refused.
bool status_change_allowed(RuleStatus from, RuleStatus to);

// The active rules that shape a generation with this template (none: no
// template): global ones, every section-scoped one, and those scoped to
// exactly this template id; ordered by id, byte for byte.
std::vector<const LearnedRule*> select_applicable_rules(const std::vector<LearnedRule>& rules,
                                                        const std::optional<std::string>& template_id);

}  // namespace pelko::records
