#pragma once
// The learned rules repository: rules derived from corrections (or written by
// the user) in plain language, which the user reads, activates, dismisses,
// rewords and deletes, and which shape later summaries. Rules survive the
// deletion of the meetings they were mined from; their evidence may then name
// events that no longer exist, which readers treat as missing, never as an
// error. Every statement is scoped to the caller's workspace; soft-deleted
// rules are invisible to every operation here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/settings_documents.hpp"
#include "records/rule.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

// "unknown learned-rule token in database: {text}" (InvalidData): a stored
// scope, kind, status or origin that is not a token.
Error unknown_rule_token(std::string_view text);
// "rule text must not be blank" (InvalidData).
Error blank_rule_text();

struct NewLearnedRule {
  records::RuleScope scope;
  records::RuleKind kind = records::RuleKind::Freeform;
  std::string rule_text;  // stored trimmed; never blank
  records::RuleOrigin origin = records::RuleOrigin::UserAuthored;
  std::int64_t support_count = 0;
  std::vector<std::string> evidence;  // correction event ids
  std::optional<std::string> signature;  // the miner's identity of the rule; none for the user's
};

class LearnedRuleRepository {
 public:
  // Creates the rule and returns its id. Its status is decided by
  // records::initial_status from its origin, its support and the
  // workspace's learning policy; a rule born active records now and the user as its
  // activation. blank_rule_text(), before any statement, for a text that is only
  // white space. None, with nothing stored, when a live rule of the workspace
  // already carries the signature: of two mining passes that read the
  // signatures at once, only the first insert of a rule stores it.
  static Result<std::optional<std::string>> create(sql::Pool& pool, const AuthContext& ctx, const NewLearnedRule& rule,
                                               const LearningConfig& config);

  // Live rules: proposed first, then active, then dismissed, each by id. An
  // unknown token in any row fails the whole list.
  static Result<std::vector<records::LearnedRule>> list(sql::Pool& pool, const AuthContext& ctx);
  // Live active rules by id.
  static Result<std::vector<records::LearnedRule>> list_active(sql::Pool& pool, const AuthContext& ctx);

  // Changes the status along records::status_change_allowed; activating
  // records now and the user, leaving active clears them. The write is gated
  // on the status it read, so of two concurrent changes the later one finds
  // the status moved and changes nothing. False (logged with its reason) for
  // a missing rule, an illegal change, or a status that moved meanwhile.
  static Result<bool> set_status(sql::Pool& pool, const AuthContext& ctx, std::string_view rule_id,
                                 records::RuleStatus to);

  // Rewords a live rule (trimmed), keeping its status, origin and signature.
  // blank_rule_text() before any statement; false for a missing rule.
  static Result<bool> update_text(sql::Pool& pool, const AuthContext& ctx, std::string_view rule_id,
                                  std::string_view text);

  // Soft-deletes a live rule; false (with a warning) when there is none.
  static Result<bool> soft_delete(sql::Pool& pool, const AuthContext& ctx, std::string_view rule_id);

  // The signatures of live rules (dismissed ones included, so that they are
  // never proposed again; deleted ones not), in no particular order.
  static Result<std::vector<std::string>> existing_signatures(sql::Pool& pool, const AuthContext& ctx);

  // The event ids backing a live rule; empty for a missing rule and for
  // evidence that is not a JSON array of strings.
  static Result<std::vector<std::string>> evidence_ids(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view rule_id);
};

}  // namespace pelko::database::repositories
