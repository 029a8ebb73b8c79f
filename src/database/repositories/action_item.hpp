#pragma once
// The action items repository: one row per action that structured summary
// generation extracted from a meeting, each citing the transcript segment it
// came from. Generation writes them as drafts; the user approves, rejects,
// restores and edits them one by one. Every human change is guarded by the
// optimistic write gate (the status and `rev` read must still hold) and, while
// learning is enabled, recorded as a correction event in the same
// transaction. Rows retired by a later generation (`deleted_at` set) are never
// read again. A refusal is not an error: it answers false, changes nothing and
// is logged with its reason code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "records/status.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "records/action_item.hpp"

namespace pelko::database::repositories {

struct ActionItem {
  std::string id;
  std::string meeting_id;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  records::BlockStatus status;
  std::string source_chunk_id;
  std::int64_t position = 0;
  // The text as drafted, kept from the first text edit on; none before it.
  std::optional<std::string> original_text;
  std::int64_t rev = 1;

  bool operator==(const ActionItem&) const = default;
};

// An item of the open list: not rejected, with its meeting's title.
struct OpenActionItem {
  ActionItem item;
  std::string meeting_title;

  bool operator==(const OpenActionItem&) const = default;
};

// An approved item whose cited segment and meeting are live, with the
// segment's display time and start.
struct ApprovedActionItem {
  std::string id;
  std::string meeting_id;
  std::string meeting_title;
  std::string meeting_created_at;  // as stored
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  records::BlockStatus review_status = records::BlockStatus::Approved;
  std::string source_chunk_id;
  std::string source_timestamp;
  std::optional<double> audio_start_time;

  bool operator==(const ApprovedActionItem&) const = default;
};

struct ApprovedActionItemPage {
  std::vector<ApprovedActionItem> items;
  bool has_more = false;
  std::optional<std::uint32_t> next_offset;  // none on the last page

  bool operator==(const ApprovedActionItemPage&) const = default;
};

// camelCase keys, every key present, absent values as null.
nlohmann::ordered_json to_json(const ApprovedActionItem& item);
nlohmann::ordered_json to_json(const ApprovedActionItemPage& page);

// The offset of the page after one at `offset` with `limit` items, held at
// the largest 32-bit value instead of wrapping.
std::uint32_t next_page_offset(std::uint32_t offset, std::uint32_t limit);

// One extracted action as generation hands it over.
struct ActionItemDraft {
  std::string id;  // the new row's id
  std::string text;
  std::string source_chunk_id;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  records::BlockStatus status;  // as the producer supplied it; never stored

  bool operator==(const ActionItemDraft&) const = default;
};

// An edit as the interface sends it: `text` absent or null keeps the text (a
// string, even empty, replaces it; it cannot be cleared); `assignee` and
// `due` are field patches, absent meaning keep and null refused.
struct EditActionItemRequest {
  std::optional<std::string> text;
  records::FieldPatch assignee;
  records::FieldPatch due;

  bool changes_nothing() const {
    return !text && assignee.op == records::FieldPatch::Op::Keep && due.op == records::FieldPatch::Op::Keep;
  }
  // An object, or an array of exactly the three values in the order text,
  // assignee, due. Unknown keys are ignored; a wrong type refuses the request
  // (InvalidData).
  static Result<EditActionItemRequest> from_json(const nlohmann::ordered_json& value);

  bool operator==(const EditActionItemRequest&) const = default;
};

class ActionItemRepository {
 public:
  // Stores a generation's items as drafts at positions 0, 1, ..., after
  // retiring the meeting's unreviewed (draft and rejected) items; approved
  // and edited items survive. Statuses supplied by the producer are ignored
  // (and counted in a warning). records::meeting_not_found() or records::unresolved_sources(), with no
  // row changed, when the meeting is not active or a cited segment does not
  // resolve, checked before the transaction and again inside it after the
  // retiring write. Returns the number of items stored.
  static Result<std::size_t> insert_drafts(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id,
                                                     const std::vector<ActionItemDraft>& drafts);

  // The writes of insert_drafts on the caller's transaction, which checks
  // and commits: the unreviewed items retired, the drafts inserted at `now`.
  static Result<void> write_drafts(sql::Transaction& tx, const AuthContext& ctx,
                                             std::string_view meeting_id, const std::vector<ActionItemDraft>& drafts,
                                             const std::string& now);

  // The meeting's live items by position (then creation, then id).
  static Result<std::vector<ActionItem>> list_for_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                                    std::string_view meeting_id);

  // Live items that are not rejected, of meetings that are not deleted,
  // newest generation first, by position within one; at most `limit`
  // (bounded by the caller).
  static Result<std::vector<OpenActionItem>> list_open(sql::Pool& pool, const AuthContext& ctx,
                                                                 std::int64_t limit);

  // One page of approved items, newest meeting first. The limit is held
  // between 1 and 200; `next_offset` is the next page's offset (held at the
  // largest 32-bit value), none on the last page.
  static Result<ApprovedActionItemPage> list_approved(sql::Pool& pool, const AuthContext& ctx,
                                                                std::uint32_t limit, std::uint32_t offset);

  // Approve (approved), reject (rejected, with the user's reason) or restore
  // (draft) one item, along records::review_transition. Approval also needs
  // the cited segment and its meeting to be live, checked in the gated write
  // itself. The reason is stored only on the correction event.
  static Result<bool> set_status(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                           records::BlockStatus to, const std::optional<std::string>& reason);

  // Edits the text, assignee and due of an item that is not rejected; the
  // item becomes "edited". The first text edit keeps the drafted text in
  // `original_text`. A correction event is recorded only when the text
  // changed. False without any statement for an edit that changes nothing.
  static Result<bool> edit(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                     const EditActionItemRequest& request);
};

}  // namespace pelko::database::repositories
