/*
 * Turns requests about a meeting's summary draft and its action items into repository calls and
 * gives the outcome back as JSON or as a failure text. Reading needs ctx.may_read() and changing
 * needs ctx.may_change(), each tested before the repository is touched. Approving, rejecting and
 * restoring differ only in the target status and the reason, so they meet in set_block for blocks
 * and set_item for action items, and their results go through answer. Approving the whole summary
 * stands apart, because follow-up work starts once the approval has succeeded. Apart from the
 * logger, the functions share no state: the pool and the caller's rights come in with each call.
 */
#include "summary/review/commands.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/json_optional.hpp"
#include "database/repositories/summary_draft.hpp"
#include "platform/base/log.hpp"
#include "common/text.hpp"
#include "records/action_item.hpp"
#include "records/draft.hpp"
#include "records/save_refusal.hpp"

namespace pelko::summary::review {
namespace {

using database::repositories::ActionItemRepository;
using records::BlockStatus;
using database::repositories::SummaryDraftRepository;
using nlohmann::ordered_json;

// Log lines carry this name, which differs from the C++ namespace; log filters have to use this
// string.
const log::Logger kLog("app_lib::summary::commands");

// `what` names the change in the words of a refusal for want of room.
Result<nlohmann::ordered_json> answer(std::string_view what, Result<bool> done) {
  // Only a failed Result becomes an error. A Result that holds false is a success and reaches the
  // caller as JSON false, so callers must look at the value too.
  if (!done) return fail(records::save_failure_text(what, done.error(), records::Words::Sentence));
  return ordered_json(*done);
}

// The user's reason of a rejection without white space around it; none when
// nothing is left.
std::optional<std::string> trimmed_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*reason);
  // A reason of blanks only, such as "  ", counts as no reason at all, while " too long " is kept
  // as "too long".
  if (trimmed.empty()) return std::nullopt;
  // The view points into the caller's string, so the result takes its own copy.
  return std::string(trimmed);
}

// `command` is the public function's name and serves the log only; `to` decides what happens. The
// current status of the block is not looked at here, so any rule about allowed changes of status
// has to live in the repository.
Result<nlohmann::ordered_json> set_block(sql::Pool& pool, const AuthContext& ctx, std::string_view command,
                                         std::string_view meeting_id, std::string_view block_id,
                                         records::BlockStatus to, const std::optional<std::string>& reason) {
  // Logged ahead of the permission test, so refused calls leave a trace too. Ids come from the
  // caller and pass through log::untrusted before they reach the log.
  kLog.info("{} called for meeting_id: {}, block_id: {}", command, log::untrusted(meeting_id),
            log::untrusted(block_id));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  return answer("the review of the block",
                SummaryDraftRepository::set_block_status(pool, ctx, meeting_id, block_id, to, reason));
}

Result<nlohmann::ordered_json> set_item(sql::Pool& pool, const AuthContext& ctx, std::string_view command,
                                        std::string_view item_id, records::BlockStatus to,
                                        const std::optional<std::string>& reason) {
  kLog.info("{} called for item_id: {}", command, log::untrusted(item_id));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  return answer("the review of the action item", ActionItemRepository::set_status(pool, ctx, item_id, to, reason));
}

// Takes the item by value and moves its strings out, so a caller that hands over its item with
// std::move must not read those strings afterwards.
records::DraftActionItem draft_item_of(database::repositories::ActionItem item) {
  return records::DraftActionItem{std::move(item.id),  std::move(item.text), std::move(item.assignee),
                         std::move(item.due), item.status,          std::move(item.source_chunk_id)};
}

}  // namespace

Result<nlohmann::ordered_json> api_get_summary_draft(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id) {
  kLog.info("api_get_summary_draft called for meeting_id: {}", log::untrusted(meeting_id));
  if (!ctx.may_read()) return fail(std::string(kNotAllowedToRead));
  auto draft = SummaryDraftRepository::get_draft(pool, ctx, meeting_id);
  // Failed reads pass on the repository's own message, whereas failed changes are worded by
  // save_failure_text.
  if (!draft) return fail(draft.error().message());
  // Action items are fetched even when the meeting has no draft, and a failure here fails the
  // whole answer instead of returning the draft alone.
  auto items = ActionItemRepository::list_for_meeting(pool, ctx, meeting_id);
  if (!items) return fail(items.error().message());

  ordered_json out;
  // The Result was tested above; this second test asks whether a draft exists, since having none
  // is a normal outcome.
  if (*draft) {
    auto& d = **draft;
    // Only the sections are moved out of d. The status is copied, so it and the remaining fields
    // can still be read below.
    out["draft"] = to_json(records::SummaryDraft{std::string(meeting_id), d.status, std::move(d.sections)});
    out["status"] = d.status.token();
    out["model"] = d.model;
    out["template_id"] = d.template_id;
    out["generated_at"] = d.generated_at;
    out["approved_at"] = d.approved_at;
    out["approved_by"] = d.approved_by;
  } else {
    // Without a draft the answer keeps the same keys, so clients need no second shape. The status
    // then reads as Draft, and only the null "draft" tells the two cases apart.
    out["draft"] = nullptr;
    out["status"] = records::SummaryStatus(records::SummaryStatus::Draft).token();
    for (const char* key : {"model", "template_id", "generated_at", "approved_at", "approved_by"}) out[key] = nullptr;
  }
  ordered_json listed = ordered_json::array();
  for (auto& item : *items) listed.push_back(to_json(draft_item_of(std::move(item))));
  out["action_items"] = std::move(listed);
  return out;
}

Result<nlohmann::ordered_json> api_edit_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                      std::string_view meeting_id, std::string_view block_id,
                                                      std::string_view content) {
  kLog.info("api_edit_summary_block called for meeting_id: {}, block_id: {}", log::untrusted(meeting_id),
            log::untrusted(block_id));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  return answer("the edited block", SummaryDraftRepository::edit_block(pool, ctx, meeting_id, block_id, content));
}

Result<nlohmann::ordered_json> api_approve_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                         std::string_view meeting_id, std::string_view block_id) {
  return set_block(pool, ctx, "api_approve_summary_block", meeting_id, block_id, records::BlockStatus::Approved, std::nullopt);
}

Result<nlohmann::ordered_json> api_reject_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id, std::string_view block_id,
                                                        const std::optional<std::string>& reason) {
  // The reason is trimmed before it is handed on, so the repository never gets an empty one.
  return set_block(pool, ctx, "api_reject_summary_block", meeting_id, block_id, records::BlockStatus::Rejected,
                   trimmed_reason(reason));
}

Result<nlohmann::ordered_json> api_restore_summary_block(sql::Pool& pool, const AuthContext& ctx,
                                                         std::string_view meeting_id, std::string_view block_id) {
  return set_block(pool, ctx, "api_restore_summary_block", meeting_id, block_id, records::BlockStatus::Draft, std::nullopt);
}

Result<nlohmann::ordered_json> api_list_approved_action_items(sql::Pool& pool, const AuthContext& ctx,
                                                              std::optional<std::uint32_t> limit,
                                                              std::optional<std::uint32_t> offset) {
  // No limit gives 100, a limit of 0 becomes 1 and 500 becomes 200. The offset has no upper bound
  // here.
  const std::uint32_t effective = std::clamp<std::uint32_t>(limit.value_or(100), 1, 200);
  if (!ctx.may_read()) return fail(std::string(kNotAllowedToRead));
  auto page = ActionItemRepository::list_approved(pool, ctx, effective, offset.value_or(0));
  if (!page) return fail(page.error().message());
  return database::repositories::to_json(*page);
}

Result<nlohmann::ordered_json> api_get_open_action_items(sql::Pool& pool, const AuthContext& ctx,
                                                         std::optional<std::int64_t> limit) {
  // The limit is signed, so negative values can arrive: -5 and 0 both become 1, 1000 becomes 100,
  // and no limit gives 20.
  const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 20;
  kLog.info("api_get_open_action_items called (limit {})", effective);
  if (!ctx.may_read()) return fail(std::string(kNotAllowedToRead));
  auto items = ActionItemRepository::list_open(pool, ctx, effective);
  if (!items) return fail(items.error().message());
  ordered_json out = ordered_json::array();
  for (auto& open : *items) {
    // The title sits beside the item in `open`, not inside it, so both are moved from separately
    // to build one flat record.
    auto& item = open.item;
    out.push_back(to_json(records::OpenActionItem{std::move(item.id), std::move(item.meeting_id), std::move(open.meeting_title),
                                         std::move(item.text), std::move(item.assignee), std::move(item.due),
                                         item.status, std::move(item.source_chunk_id)}));
  }
  return out;
}

Result<nlohmann::ordered_json> api_approve_action_item(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view item_id) {
  return set_item(pool, ctx, "api_approve_action_item", item_id, records::BlockStatus::Approved, std::nullopt);
}

Result<nlohmann::ordered_json> api_reject_action_item(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                                      const std::optional<std::string>& reason) {
  return set_item(pool, ctx, "api_reject_action_item", item_id, records::BlockStatus::Rejected, trimmed_reason(reason));
}

Result<nlohmann::ordered_json> api_restore_action_item(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view item_id) {
  return set_item(pool, ctx, "api_restore_action_item", item_id, records::BlockStatus::Draft, std::nullopt);
}

Result<nlohmann::ordered_json> api_edit_action_item(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                                    const database::repositories::EditActionItemRequest& request) {
  kLog.info("api_edit_action_item called for item_id: {}", log::untrusted(item_id));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  return answer("the edited action item", ActionItemRepository::edit(pool, ctx, item_id, request));
}

// The steps must stay in this order: approve, leave if nothing was approved, then rule mining,
// then model mining.
Result<nlohmann::ordered_json> api_approve_summary(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                                   const ApprovalFollowUp& follow_up) {
  kLog.info("api_approve_summary called for meeting_id: {}", log::untrusted(meeting_id));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  auto approved = SummaryDraftRepository::approve_summary(pool, ctx, meeting_id);
  if (!approved) {
    return fail(records::save_failure_text("the approval of the summary", approved.error(), records::Words::Sentence));
  }
  // False is a valid answer, not an error, and returning here keeps both mining passes from
  // running without an approval.
  if (!*approved) return ordered_json(false);

  // The approval is committed: neither pass can take it back.
  if (follow_up.mine_rules) {
    // Each callback may be unset and is then skipped. A failure of this one is only logged, so
    // model mining still starts and the caller still gets true.
    if (auto mined = follow_up.mine_rules(ctx); !mined) {
      kLog.error("Rule mining after approval failed (approval stands): {}", mined.error());
    }
  }
  if (follow_up.start_model_mining) follow_up.start_model_mining(ctx);
  return ordered_json(true);
}

}  // namespace pelko::summary::review
