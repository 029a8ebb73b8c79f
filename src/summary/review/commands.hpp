#pragma once
// The review commands of a meeting's structured draft: reading the draft with
// its action items, editing, approving, rejecting and restoring one block, the
// action-item lists and the review of one item, and the approval of the whole
// summary.
//
// Every command logs one line naming itself and its ids first (never the
// text the user typed), then checks the request context: reading needs a role
// ("Not authorized to read meeting intelligence"), changing needs a role other
// than the read-only one ("Not authorized to change meeting intelligence");
// nothing is read before the check. A change replies true when it was stored
// and false when it was refused (the repository logs the reason); errors are
// the repositories' texts, unchanged.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "database/repositories/action_item.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::summary::review {

// {"draft","status","model","template_id","generated_at","approved_at",
// "approved_by","action_items"}: the live draft (null, status "draft" and
// nulls without one) and every live action item of the meeting, rejected ones
// included, by position.
Result<nlohmann::ordered_json> api_get_summary_draft(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id);

// The block's new text, exactly as received (empty and unchanged texts are
// edits too).
Result<nlohmann::ordered_json> api_edit_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                      std::string_view meeting_id, std::string_view block_id,
                                                      std::string_view content);
Result<nlohmann::ordered_json> api_approve_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                         std::string_view meeting_id, std::string_view block_id);
// The reason is trimmed of white space; a blank one counts as none.
Result<nlohmann::ordered_json> api_reject_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id, std::string_view block_id,
                                                        const std::optional<std::string>& reason);
Result<nlohmann::ordered_json> api_restore_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                         std::string_view meeting_id, std::string_view block_id);

// {"items","hasMore","nextOffset"}: approved items whose meeting and cited
// segment are live, newest meeting first; `limit` 100 when absent, held
// between 1 and 200.
Result<nlohmann::ordered_json> api_list_approved_action_items(sql::Pool& pool, const AuthContext& ctx,
                                                              std::optional<std::uint32_t> limit,
                                                              std::optional<std::uint32_t> offset);
// Items that are not rejected, of meetings that are not deleted, newest
// first; `limit` 20 when absent, held between 1 and 100.
Result<nlohmann::ordered_json> api_get_open_action_items(sql::Pool& pool, const AuthContext& ctx,
                                                         std::optional<std::int64_t> limit);
Result<nlohmann::ordered_json> api_approve_action_item(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view item_id);
Result<nlohmann::ordered_json> api_reject_action_item(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                                      const std::optional<std::string>& reason);
Result<nlohmann::ordered_json> api_restore_action_item(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view item_id);
Result<nlohmann::ordered_json> api_edit_action_item(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                                    const database::repositories::EditActionItemRequest& request);

// What an approval sets off in the learning system once it is committed.
struct ApprovalFollowUp {
  // The deterministic mining pass, awaited: the number of rules created or
  // the error text. None: nothing runs.
  std::function<Result<std::size_t>(const AuthContext&)> mine_rules;
  // Starts the model-assisted pass in the background with a copy of the
  // context; it reports only to the log. None: nothing starts.
  std::function<void(AuthContext)> start_model_mining;
};

// Approves the whole draft when every block that is not rejected is approved
// and their citations resolve; after an approval, runs the deterministic
// mining pass (a failure is logged, the reply stays true) and starts the
// model-assisted one.
Result<nlohmann::ordered_json> api_approve_summary(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                                   const ApprovalFollowUp& follow_up);

}  // namespace pelko::summary::review
