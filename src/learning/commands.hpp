#pragma once
// The learning commands of the interface: the user's review of learned rules
// (list, write, reword, activate, dismiss, delete), a mining pass on demand,
// the correction-burden statistics, the evidence behind a rule, and the
// workspace's learning policy.
//
// Every command logs one line naming itself and its ids or scope first (never
// a rule text), then checks the request context: reading needs a role
// ("Not authorized to read meeting intelligence"), changing needs a role other
// than the read-only one ("Not authorized to change meeting intelligence").
// Every statement is scoped to the context's workspace, so a rule of another
// workspace is a rule that does not exist. A rule that is not found and a
// status change the life cycle refuses are ordinary replies (false, empty
// evidence), never errors; errors are the repositories' texts, unchanged.
// Argument keys are camelCase, reply keys snake_case, except the learning
// policy, which keeps its camelCase keys both ways.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "database/repositories/settings_documents.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::learning {

// [{"id","scope","kind","rule_text","status","origin","support_count"}]: the
// live rules, proposed first, then active, then dismissed, each by id.
Result<nlohmann::ordered_json> api_list_learned_rules(sql::Pool& pool, const AuthContext& ctx);

// A rule the user writes: free-form, born active whatever the policy says,
// stored trimmed. The scope token (none: global) is read before anything
// else, so an unreadable one fails first ("unknown learned-rule token in
// database: <scope>"); a blank text fails with "rule text must not be
// blank". Replies the new id.
Result<nlohmann::ordered_json> api_create_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view rule_text,
                                                       const std::optional<std::string>& scope);

// Rewords a live rule (trimmed), keeping everything else; its revision
// increases. A blank text fails even for a rule that does not exist.
Result<nlohmann::ordered_json> api_edit_learned_rule(sql::Pool& pool, const AuthContext& ctx, std::string_view rule_id,
                                                     std::string_view rule_text);

// true when the status changed: proposed or dismissed to active (a fresh
// activation time and user), proposed or active to dismissed (activation
// cleared). A dismissed rule stays a live row and its signature is never
// proposed again.
Result<nlohmann::ordered_json> api_activate_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                         std::string_view rule_id);
Result<nlohmann::ordered_json> api_dismiss_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view rule_id);

// Soft-deletes a live rule; its signature no longer blocks the miners, so the
// same rule may be proposed again if the corrections keep coming.
Result<nlohmann::ordered_json> api_delete_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view rule_id);

// One deterministic mining pass; replies the number of rules it created.
Result<nlohmann::ordered_json> api_mine_learned_rules(sql::Pool& pool, const AuthContext& ctx);

// {"corrections_recorded","rules_active","rules_proposed","burden"}: every
// correction of the workspace counted, the live active and proposed rules,
// and the correction burden of the 2000 newest corrections.
Result<nlohmann::ordered_json> api_get_learning_stats(sql::Pool& pool, const AuthContext& ctx);

// {"events","missing_count"}: the corrections a live rule was mined from,
// read in statements of at most 500 ids; ids whose event is gone (erased
// with its meeting) are counted, never an error. A missing rule or
// unreadable evidence gives no events and no missing ones.
Result<nlohmann::ordered_json> api_get_rule_evidence(sql::Pool& pool, const AuthContext& ctx, std::string_view rule_id);

// The policy in force: the stored one, the default when none is stored, the
// disabled one when the stored text cannot be read.
Result<nlohmann::ordered_json> api_get_learning_config(sql::Pool& pool, const AuthContext& ctx);

// Stores the policy as given (a least support below 1 is kept, and counts as
// 1 where it is used); refused when the workspace's settings row belongs to
// another workspace. Replies null.
Result<nlohmann::ordered_json> api_set_learning_config(sql::Pool& pool, const AuthContext& ctx,
                                                       const database::repositories::LearningConfig& config);

// {"enabled","autoActivate","autoActivateMinSupport","llmMinerEnabled"}.
nlohmann::ordered_json to_json(const database::repositories::LearningConfig& config);

}  // namespace pelko::learning
