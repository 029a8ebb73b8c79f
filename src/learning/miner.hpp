#pragma once
// The deterministic rule miner: reads the workspace's most recent corrections
// and proposes rules from patterns that repeat, without a language model.
//
//   term substitution  the user replaced the same run of one to three words by
//                      the same other run, in edits of different blocks or
//                      items: "Say "<to>" rather than "<from>"."
//   section rejection  every generated block of one named section that the
//                      user decided on was rejected: "Leave the "<title>"
//                      section empty unless the transcript clearly supports it."
//
// Only the latest correction of each subject (meeting and block or item)
// counts. A candidate needs at least the learning policy's least support, and
// is never proposed when a live rule (proposed, active or dismissed) already
// carries its signature.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/correction_event.hpp"
#include "database/repositories/settings_documents.hpp"
#include "platform/base/result.hpp"
#include "records/rule.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::learning {

// One candidate of a mining pass.
struct MinedRule {
  records::RuleScope scope;
  std::string signature;
  std::string rule_text;
  std::vector<std::string> evidence;  // correction event ids
  std::int64_t support_count = 0;
  records::RuleKind kind = records::RuleKind::Freeform;

  bool operator==(const MinedRule&) const = default;
};

// The most recent corrections a pass looks at.
inline constexpr std::int64_t kMiningWindow = 2000;

// The candidates among `events` (any order) with at least `min_support`
// supporting events (below 1 counts as 1) whose signature is not in
// `existing`, ordered by signature. Reads and writes nothing.
std::vector<MinedRule> mine_rule_candidates(const std::vector<database::repositories::CorrectionEvent>& events,
                                            std::int64_t min_support, const std::vector<std::string>& existing);

// Creates each rule with `origin` (the repository decides whether it is born
// active); a rule that cannot be stored is logged after `failure` and
// skipped. Returns the number created: a rule that a pass running beside this
// one stored first is not created again and not counted.
std::size_t persist_mined_rules(sql::Pool& pool, const AuthContext& ctx, std::vector<MinedRule> rules,
                                records::RuleOrigin origin, const database::repositories::LearningConfig& config,
                                std::string_view failure);

// One pass over the workspace: nothing while learning is disabled; otherwise
// every candidate is created as a deterministic rule (born active under
// auto-activation). A candidate that cannot be stored is logged and skipped.
// Returns the number of rules created, or the error text of a failed read.
Result<std::size_t> mine_learned_rules(sql::Pool& pool, const AuthContext& ctx);

}  // namespace pelko::learning
