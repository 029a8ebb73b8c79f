/*
 * Stores the action items of a meeting and takes them through human review. insert_drafts retires
 * a meeting's unreviewed items and writes new drafts in one transaction; the list methods read
 * items back for one meeting or across meetings. set_status and edit share one path: read the
 * item, check that the move is allowed, write under a condition on the status and rev that were
 * read, and commit together with an optional correction event. Every statement is bound to the
 * caller's tenant. From these two, false means a refusal that left the item unchanged, and an
 * error means that the operation itself failed.
 */
#include "database/repositories/action_item.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/base/json_optional.hpp"
#include "database/repositories/conventions.hpp"
#include "database/repositories/correction_event.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/row_read.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary_draft.hpp"
#include "records/draft.hpp"

namespace pelko::database::repositories {

namespace {

const log::Logger& logger() {
  // Built on the first call, so it does not depend on the order in which other files' globals are
  // initialised.
  static const log::Logger log = repository_logger("action_item");
  return log;
}

// Must name every column that map_item_row reads. list_open spells out its own list with a table
// alias, so a new column has to be added in both places.
constexpr std::string_view kItemColumns =
    "id, meeting_id, text, assignee, due, status, source_chunk_id, position, original_text, rev";

// An item row with its status still as stored text.
struct ItemRow {
  ActionItem item;
  // Kept as text because the row mapper can only report sql errors; to_item parses it afterwards
  // and reports a bad token as a repository error.
  std::string status;
};

sql::Result<ItemRow> map_item_row(const sql::Row& row) {
  ItemRow r;
  // The reads report into this one status, which is tested after the last of them, so a partly
  // filled row is never returned.
  sql::Status ok;
  read_column(row, "id", r.item.id, ok);
  read_column(row, "meeting_id", r.item.meeting_id, ok);
  read_column(row, "text", r.item.text, ok);
  read_column(row, "assignee", r.item.assignee, ok);
  read_column(row, "due", r.item.due, ok);
  read_column(row, "status", r.status, ok);
  read_column(row, "source_chunk_id", r.item.source_chunk_id, ok);
  read_column(row, "position", r.item.position, ok);
  read_column(row, "original_text", r.item.original_text, ok);
  read_column(row, "rev", r.item.rev, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// Completes a row by parsing its status. A token that cannot be parsed is an error and is not
// replaced by a default, so in the list methods a single bad row fails the whole list.
Result<ActionItem> to_item(ItemRow&& r) {
  auto status = records::BlockStatus::from_token(r.status);
  if (!status) return std::unexpected(std::move(status.error()));
  r.item.status = *status;
  return std::move(r.item);
}

// What a review operation reads of an item and of its meeting's summary.
struct ReviewRow {
  std::string meeting_id;
  std::string status;
  std::int64_t rev = 0;
  std::string source_chunk_id;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  std::optional<std::string> original_text;
  // These two come from the meeting's summary through a LEFT JOIN, so they are empty when the
  // meeting has no summary or the summary has no value there.
  std::optional<std::string> model;
  std::optional<std::string> template_id;
};

sql::Result<ReviewRow> map_review_row(const sql::Row& row) {
  ReviewRow r;
  sql::Status ok;
  read_column(row, "meeting_id", r.meeting_id, ok);
  read_column(row, "status", r.status, ok);
  read_column(row, "rev", r.rev, ok);
  read_column(row, "source_chunk_id", r.source_chunk_id, ok);
  read_column(row, "text", r.text, ok);
  read_column(row, "assignee", r.assignee, ok);
  read_column(row, "due", r.due, ok);
  read_column(row, "original_text", r.original_text, ok);
  read_column(row, "model", r.model, ok);
  read_column(row, "template_id", r.template_id, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// An empty optional means that no live item with this id exists in the caller's workspace; an item
// of another workspace looks just like a missing one. The read takes place outside the later write
// transaction, so its result may be stale by then, and callers must pass the status and rev they
// got here to the gated update.
Result<std::optional<ReviewRow>> read_for_review(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view item_id) {
  // The summaries table allows one row per meeting, so the join cannot multiply the item and at
  // most one row comes back.
  auto row = pool.query_optional(
      "SELECT ai.meeting_id AS meeting_id, ai.text AS text, ai.assignee AS assignee, ai.due AS due, "
      "ai.status AS status, ai.original_text AS original_text, ai.rev AS rev, ai.source_chunk_id AS source_chunk_id, "
      "s.model AS model, s.template_id AS template_id FROM action_items ai LEFT JOIN summaries s "
      "ON s.meeting_id = ai.meeting_id AND s.workspace_id = ai.workspace_id "
      "WHERE ai.id = ? AND ai.workspace_id = ? AND ai.deleted_at IS NULL",
      map_review_row, item_id, ctx.tenant_id);
  if (!row) return std::unexpected(records::database_error(row.error()));
  return std::move(*row);
}

// Ends a transaction whose gated update was refused. The result is false and not an error, because
// losing to a concurrent change is an expected outcome; only a rollback that fails is reported as
// an error.
Result<bool> refuse_at_gate(sql::Transaction& tx, std::string_view message, std::string_view item_id,
                                      std::string_view reason_code) {
  logger().log(log::Level::Warn, message, {log::Field("item_id", item_id), log::Field("reason_code", reason_code)});
  if (auto rolled_back = tx.rollback(); !rolled_back) return std::unexpected(records::database_error(rolled_back.error()));
  return false;
}

}  // namespace

nlohmann::ordered_json to_json(const ApprovedActionItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["meetingId"] = item.meeting_id;
  j["meetingTitle"] = item.meeting_title;
  j["meetingCreatedAt"] = item.meeting_created_at;
  j["text"] = item.text;
  j["assignee"] = item.assignee;
  j["due"] = item.due;
  j["reviewStatus"] = item.review_status.token();
  j["sourceChunkId"] = item.source_chunk_id;
  j["sourceTimestamp"] = item.source_timestamp;
  j["audioStartTime"] = item.audio_start_time;
  return j;
}

nlohmann::ordered_json to_json(const ApprovedActionItemPage& page) {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& item : page.items) j["items"].push_back(to_json(item));
  j["hasMore"] = page.has_more;
  j["nextOffset"] = page.next_offset;
  return j;
}

// Adds in 64 bits and stops at the largest 32-bit value. 40 and 20 give 60; 4294967200 and 200
// would wrap to 104 in 32 bits and send the reader back near the start, whereas here the result is
// 4294967295.
std::uint32_t next_page_offset(std::uint32_t offset, std::uint32_t limit) {
  const std::uint64_t next = std::uint64_t{offset} + limit;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(next, std::numeric_limits<std::uint32_t>::max()));
}

// Accepts an object or an array of exactly three values. For text, a missing member and null both
// mean that the text is kept. For assignee and due the two differ: a missing member leaves the
// patch as constructed, while null is handed to FieldPatch to interpret. Unknown members of an
// object are ignored.
Result<EditActionItemRequest> EditActionItemRequest::from_json(const nlohmann::ordered_json& value) {
  auto refuse = [](std::string message) { return std::unexpected(Error(std::move(message), ErrorKind::InvalidData)); };
  // The members by name, or the three values in the order text, assignee, due.
  const bool positional = value.is_array();
  // An array of the wrong length is named with its size: two values give "invalid type: sequence
  // of 2 values, expected struct EditActionItemRequest".
  if (!value.is_object() && !(positional && value.size() == 3)) {
    return refuse(fmt::format("invalid type: {}, expected struct EditActionItemRequest",
                              positional ? fmt::format("sequence of {} values", value.size())
                                         : std::string(value.type_name())));
  }
  // Returns a pointer into value, or null when an object lacks the key. The index counts only for
  // arrays and the key only for objects; in an array the length test above has already made
  // indexes 0 to 2 valid.
  auto member = [&](std::size_t index, const char* key) -> const nlohmann::ordered_json* {
    if (positional) return &value[index];
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  EditActionItemRequest request;
  if (const auto* text = member(0, "text"); text && !text->is_null()) {
    if (!text->is_string()) return refuse("an action item edit's \"text\" must be a string or null");
    request.text = text->get<std::string>();
  }
  // Slot 0 was the text, so the loop reads assignee at 1 and due at 2. The order of the pairs
  // below is therefore part of the array format and must not be changed.
  std::size_t index = 1;
  for (auto [key, patch] : {std::pair<const char*, records::FieldPatch*>{"assignee", &request.assignee},
                            {"due", &request.due}}) {
    const auto* given = member(index++, key);
    if (!given) continue;
    auto read = records::FieldPatch::from_json(*given);
    // The key is put around the inner error so that the caller can tell which of the two fields
    // was bad.
    if (!read) return std::unexpected(Error::wrap(std::move(read.error()), fmt::format("\"{}\"", key)));
    *patch = std::move(*read);
  }
  return request;
}

// Works inside the caller's transaction and does not commit. Retiring comes before inserting: the
// other way round, the UPDATE would also match the new rows, which are live drafts of the same
// meeting, and delete them at once. With no drafts given, the old unreviewed items are still
// retired.
Result<void> ActionItemRepository::write_drafts(sql::Transaction& tx, const AuthContext& ctx,
                                                         std::string_view meeting_id,
                                                         const std::vector<ActionItemDraft>& drafts,
                                                         const std::string& now) {
  // The status of a draft is only counted for the warning. The insert below binds the draft token
  // for every row, so a generator cannot bring in an item that is already approved.
  const auto forced = std::count_if(drafts.begin(), drafts.end(),
                                    [](const ActionItemDraft& d) { return d.status != records::BlockStatus::Draft; });
  if (forced > 0) {
    logger().log(log::Level::Warn, "insert_drafts ignored non-draft generation status",
                 {log::Field("meeting_id", meeting_id), log::Field("forced_to_draft", forced)});
  }

  // Reviewed items (approved, edited) survive a regeneration; the rest give
  // way to the new drafts.
  auto retired = tx->execute(
      "UPDATE action_items SET deleted_at = ?, updated_at = ?, updated_by = ?, rev = rev + 1 WHERE meeting_id = ? "
      "AND workspace_id = ? AND deleted_at IS NULL AND status IN ('draft', 'rejected')",
      now, now, ctx.user_id, meeting_id, ctx.tenant_id);
  if (!retired) return std::unexpected(records::database_error(retired.error()));

  // Prepared once and bound anew for each draft. original_text is not among the columns, so it
  // stays NULL until an edit supplies a text.
  auto insert = tx->prepare(
      "INSERT INTO action_items (id, meeting_id, workspace_id, text, assignee, due, status, source_chunk_id, position, "
      "created_at, updated_at, updated_by, rev) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
  if (!insert) return std::unexpected(records::database_error(insert.error()));
  // Positions start at 0 for each generation, while reviewed items that survived keep theirs. An
  // approved item at 0 can thus share its place with a new draft at 0; list_for_meeting then puts
  // the one created earlier first.
  for (std::size_t position = 0; position < drafts.size(); ++position) {
    const ActionItemDraft& d = drafts[position];
    auto bound = insert->bind_all(d.id, meeting_id, ctx.tenant_id, d.text, d.assignee, d.due,
                                  records::BlockStatus(records::BlockStatus::Draft).token(), d.source_chunk_id, position, now, now,
                                  ctx.user_id);
    if (!bound) return std::unexpected(records::database_error(bound.error()));
    if (auto done = insert->execute(); !done) return std::unexpected(records::database_error(done.error()));
  }
  return {};
}

// Checks the meeting and the cited segments twice: once before the transaction, where a hopeless
// request is turned away without writing, and once after the writes, because segments may have
// changed in between. The result is the number of new drafts; retired items are not counted.
Result<std::size_t> ActionItemRepository::insert_drafts(sql::Pool& pool, const AuthContext& ctx,
                                                                  std::string_view meeting_id,
                                                                  const std::vector<ActionItemDraft>& drafts) {
  // Drafts may cite the same segment, and the set keeps each id once: citations s1, s1, s2 leave
  // two ids to check.
  std::set<std::string> cited;
  for (const auto& d : drafts) cited.insert(d.source_chunk_id);
  if (auto checked = check_before_write(pool, ctx, "insert_drafts", meeting_id, cited); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // One time stamp serves the whole run, so the retired rows' deleted_at equals the new rows'
  // created_at.
  const std::string now = format_datetime_utc(now_utc());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(records::database_error(tx.error()));
  // The first write takes the write lock, so the re-checks after the writes
  // hold until the commit; a refusal rolls every write back.
  if (auto written = write_drafts(*tx, ctx, meeting_id, drafts, now); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto checked = recheck_under_write_lock(*tx, ctx, "insert_drafts", meeting_id, cited); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(records::database_error(committed.error()));
  logger().log(log::Level::Info, "persisted action item drafts",
               {log::Field("meeting_id", meeting_id), log::Field("inserted", drafts.size())});
  return drafts.size();
}

// Returns the live items of one meeting whatever their status, rejected ones included. The id as
// last sort key keeps the order stable when position and creation time are equal.
Result<std::vector<ActionItem>> ActionItemRepository::list_for_meeting(sql::Pool& pool,
                                                                                 const AuthContext& ctx,
                                                                                 std::string_view meeting_id) {
  auto rows = pool.query_all(fmt::format("SELECT {} FROM action_items WHERE meeting_id = ? AND workspace_id = ? "
                                         "AND deleted_at IS NULL ORDER BY position ASC, created_at ASC, id ASC",
                                         kItemColumns),
                             map_item_row, meeting_id, ctx.tenant_id);
  if (!rows) return std::unexpected(records::database_error(rows.error()));
  std::vector<ActionItem> items;
  items.reserve(rows->size());
  for (auto& r : *rows) {
    auto item = to_item(std::move(r));
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Open means anything but rejected, so approved items are listed too. Items of a soft-deleted
// meeting are left out through the join, although their own rows are still live. The limit goes to
// SQLite as given, where 0 yields no rows and a negative number means no limit.
Result<std::vector<OpenActionItem>> ActionItemRepository::list_open(sql::Pool& pool, const AuthContext& ctx,
                                                                              std::int64_t limit) {
  struct OpenRow {
    ItemRow row;
    std::string meeting_title;
  };
  auto rows = pool.query_all(
      "SELECT a.id, a.meeting_id, a.text, a.assignee, a.due, a.status, a.source_chunk_id, a.position, "
      "a.original_text, a.rev, m.title AS meeting_title FROM action_items a JOIN meetings m ON m.id = a.meeting_id "
      "AND m.workspace_id = a.workspace_id WHERE a.workspace_id = ? AND a.deleted_at IS NULL AND m.deleted_at IS NULL "
      "AND a.status != 'rejected' ORDER BY a.created_at DESC, a.position ASC, a.id ASC LIMIT ?",
      [](const sql::Row& row) -> sql::Result<OpenRow> {
        auto item = map_item_row(row);
        if (!item) return std::unexpected(std::move(item.error()));
        auto title = row.get<std::string>("meeting_title");
        if (!title) return std::unexpected(std::move(title.error()));
        return OpenRow{std::move(*item), std::move(*title)};
      },
      ctx.tenant_id, limit);
  if (!rows) return std::unexpected(records::database_error(rows.error()));
  std::vector<OpenActionItem> items;
  items.reserve(rows->size());
  for (auto& r : *rows) {
    auto item = to_item(std::move(r.row));
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(OpenActionItem{std::move(*item), std::move(r.meeting_title)});
  }
  return items;
}

// Lists approved items with the place in the transcript they cite. The inner join drops an item
// whose cited segment is gone or soft-deleted: it stays approved in its table but does not appear
// here. That can happen because citations have no foreign key.
Result<ApprovedActionItemPage> ActionItemRepository::list_approved(sql::Pool& pool, const AuthContext& ctx,
                                                                             std::uint32_t limit,
                                                                             std::uint32_t offset) {
  // Keeps the page size between 1 and 200: a limit of 0 becomes 1 and 500 becomes 200.
  const std::uint32_t effective = std::clamp<std::uint32_t>(limit, 1, 200);
  auto rows = pool.query_all(
      "SELECT a.id, a.meeting_id, m.title AS meeting_title, m.created_at AS meeting_created_at, a.text, a.assignee, "
      "a.due, a.source_chunk_id, t.timestamp AS source_timestamp, t.audio_start_time FROM action_items a "
      "INNER JOIN meetings m ON m.id = a.meeting_id AND m.workspace_id = a.workspace_id "
      "INNER JOIN transcripts t ON t.id = a.source_chunk_id AND t.meeting_id = a.meeting_id "
      "AND t.workspace_id = a.workspace_id WHERE a.workspace_id = ? AND m.workspace_id = ? AND t.workspace_id = ? "
      "AND a.status = 'approved' AND a.deleted_at IS NULL AND m.deleted_at IS NULL AND t.deleted_at IS NULL "
      "ORDER BY m.created_at DESC, a.position ASC, a.id ASC LIMIT ? OFFSET ?",
      [](const sql::Row& row) -> sql::Result<ApprovedActionItem> {
        ApprovedActionItem item;
        sql::Status ok;
        read_column(row, "id", item.id, ok);
        read_column(row, "meeting_id", item.meeting_id, ok);
        read_column(row, "meeting_title", item.meeting_title, ok);
        read_column(row, "meeting_created_at", item.meeting_created_at, ok);
        read_column(row, "text", item.text, ok);
        read_column(row, "assignee", item.assignee, ok);
        read_column(row, "due", item.due, ok);
        read_column(row, "source_chunk_id", item.source_chunk_id, ok);
        read_column(row, "source_timestamp", item.source_timestamp, ok);
        read_column(row, "audio_start_time", item.audio_start_time, ok);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return item;
      },
      ctx.tenant_id, ctx.tenant_id, ctx.tenant_id, std::int64_t{effective} + 1, offset);
  if (!rows) return std::unexpected(records::database_error(rows.error()));
  ApprovedActionItemPage page;
  // The query asks for one row more than the page holds, which shows whether more follow without a
  // separate count. For a page of 50 it asks for 51: if 51 come back, the last is cut off and
  // has_more is true; with 50 or fewer this is the final page.
  page.has_more = rows->size() > effective;
  if (page.has_more) {
    rows->resize(effective);
    // Moves on by the clamped size and not by the requested one. A request for 500 at offset 0
    // returns 200 rows and continues at 200; adding 500 would skip 300 rows.
    page.next_offset = next_page_offset(offset, effective);
  }
  page.items = std::move(*rows);
  return page;
}

// Moves an item to another review status. False covers a missing item, a transition that is not
// allowed and a write that lost to a concurrent change; the log's reason_code tells them apart. A
// stored status that cannot be parsed is an error.
Result<bool> ActionItemRepository::set_status(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view item_id, records::BlockStatus to,
                                                        const std::optional<std::string>& reason) {
  auto read = read_for_review(pool, ctx, item_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    logger().log(log::Level::Info, "set_status refused",
                 {log::Field("item_id", item_id), log::Field("reason_code", "item_not_found")});
    return false;
  }
  // Refers into read, which has to stay alive and unmoved until the event has been stored.
  const ReviewRow& row = **read;
  auto from = records::BlockStatus::from_token(row.status);
  if (!from) return std::unexpected(std::move(from.error()));
  if (records::review_transition(*from, to) == records::Transition::Refused) {
    logger().log(log::Level::Info, "set_status refused",
                 {log::Field("item_id", item_id), log::Field("from", from->token()), log::Field("to", to.token()),
                  log::Field("reason_code", "illegal_transition")});
    return false;
  }

  // Only approving or editing leaves a wording that counts as final. For the other targets the
  // event carries no final text.
  const bool with_text = to == records::BlockStatus::Approved || to == records::BlockStatus::Edited;
  NewCorrectionEvent event;
  event.meeting_id = row.meeting_id;
  event.subject_kind = CorrectionSubjectKind::ActionItem;
  event.subject_id = item_id;
  event.action = CorrectionAction::for_review(to);
  // original_text is set once an edit has supplied a text; before that, the current text is still
  // the first wording. An item created as "Send report" and edited to "Send report by Friday" is
  // approved with the former as original and the latter as final text.
  event.original_text = row.original_text ? std::string_view(*row.original_text) : std::string_view(row.text);
  if (with_text) event.final_text = row.text;
  if (reason) event.reason = *reason;
  if (row.template_id) event.template_id = *row.template_id;
  if (row.model) event.model = *row.model;
  event.source_chunk_id = row.source_chunk_id;
  // Asked before the transaction begins and so not covered by it: a change of the setting after
  // this point does not affect this event.
  const bool learning = SettingsRepository::is_learning_enabled(pool, ctx);

  const std::string now = format_datetime_utc(now_utc());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(records::database_error(tx.error()));
  // Approval re-checks in the same statement that the cited segment and its
  // meeting are still live; every change is gated on the status and rev read.
  constexpr std::string_view kGate =
      "UPDATE action_items SET status = ?, updated_at = ?, updated_by = ?, rev = rev + 1 WHERE id = ? AND "
      "workspace_id = ? AND deleted_at IS NULL AND status = ? AND rev = ?";
  // The status and rev conditions make the update match only the row that was read. If the item
  // was read at rev 3 and someone else's change has raised it to 4, no row matches and the gate
  // refuses. Only approval needs a citation that resolves; rejecting an item or returning it to
  // draft still works after its segment is gone.
  const std::string statement =
      to == records::BlockStatus::Approved
          ? std::string(kGate) +
                " AND EXISTS ( SELECT 1 FROM transcripts t INNER JOIN meetings m ON m.id = t.meeting_id AND "
                "m.workspace_id = t.workspace_id WHERE t.id = action_items.source_chunk_id AND t.meeting_id = "
                "action_items.meeting_id AND t.workspace_id = action_items.workspace_id AND t.workspace_id = ? AND "
                "m.workspace_id = ? AND t.deleted_at IS NULL AND m.deleted_at IS NULL )"
          : std::string(kGate);
  // The bound values must follow the statement chosen above: seven for the plain gate, and two
  // more tenant ids at the end for the EXISTS part of an approval.
  auto gate = to == records::BlockStatus::Approved
                  ? gated_update(**tx, statement, to.token(), now, ctx.user_id, item_id, ctx.tenant_id,
                                 from->token(), row.rev, ctx.tenant_id, ctx.tenant_id)
                  : gated_update(**tx, statement, to.token(), now, ctx.user_id, item_id, ctx.tenant_id,
                                 from->token(), row.rev);
  if (!gate) return std::unexpected(records::database_error(gate.error()));
  if (*gate == GateOutcome::Refused) {
    // An update that matches nothing does not say which condition failed, so the reason code names
    // both possibilities.
    return refuse_at_gate(*tx, "set_status refused at atomic write gate", item_id,
                          "concurrent_change_or_unresolvable_source");
  }
  // No separate commit follows: this call ends the transaction, with the event or, when learning
  // is off, without one. Status change and event share the transaction, so neither is stored
  // alone.
  if (auto done = CorrectionEventRepository::commit_with(*tx, ctx, learning ? std::optional(event) : std::nullopt);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

// Changes text, assignee or due of an item. Whatever status was read, the row ends as 'edited',
// and list_approved selects only 'approved', so an edited item is missing from that list until it
// is approved. An edit that repeats the current values is still written and raises rev.
Result<bool> ActionItemRepository::edit(sql::Pool& pool, const AuthContext& ctx, std::string_view item_id,
                                                  const EditActionItemRequest& request) {
  if (request.changes_nothing()) {
    logger().log(log::Level::Info, "edit refused: no fields to change",
                 {log::Field("item_id", item_id), log::Field("reason_code", "empty_edit")});
    return false;
  }
  auto read = read_for_review(pool, ctx, item_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    logger().log(log::Level::Info, "edit refused",
                 {log::Field("item_id", item_id), log::Field("reason_code", "item_not_found")});
    return false;
  }
  const ReviewRow& row = **read;
  auto from = records::BlockStatus::from_token(row.status);
  if (!from) return std::unexpected(std::move(from.error()));
  // A refused status ends here, before anything is written; the caller first has to bring the item
  // back to draft through set_status.
  if (!records::edit_allowed(*from)) {
    logger().log(log::Level::Info, "edit refused: rejected items must be restored to draft first",
                 {log::Field("item_id", item_id), log::Field("reason_code", "illegal_transition")});
    return false;
  }

  const std::string new_text = request.text.value_or(row.text);
  // Keeps the first wording for good. Editing A to B stores A; a later edit to C finds it filled
  // and leaves A in place. An edit without a text leaves the column as it was, so it can still be
  // NULL after assignee or due has changed.
  const std::optional<std::string> original_text =
      request.text && !row.original_text ? std::optional<std::string>(row.text) : row.original_text;
  const std::optional<std::string> assignee = request.assignee.apply(row.assignee);
  const std::optional<std::string> due = request.due.apply(row.due);

  std::optional<NewCorrectionEvent> event;
  // Only a real change of wording makes an event. A new assignee or due date, or the same text
  // sent again, updates the item without one.
  if (new_text != row.text) {
    event.emplace();
    event->meeting_id = row.meeting_id;
    event->subject_kind = CorrectionSubjectKind::ActionItem;
    event->subject_id = item_id;
    event->action = CorrectionAction::Edit;
    // The event compares with the first wording, not with the previous one: after A to B to C, the
    // second event holds A and C.
    event->original_text = row.original_text ? std::string_view(*row.original_text) : std::string_view(row.text);
    event->final_text = new_text;
    if (row.template_id) event->template_id = *row.template_id;
    if (row.model) event->model = *row.model;
    event->source_chunk_id = row.source_chunk_id;
  }
  // The setting is looked up only if there is an event to store.
  const bool learning = event && SettingsRepository::is_learning_enabled(pool, ctx);

  const std::string now = format_datetime_utc(now_utc());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(records::database_error(tx.error()));
  // Fields the request keeps are written back as read: the rev condition
  // guarantees they are still current.
  auto gate = gated_update(**tx,
                           "UPDATE action_items SET text = ?, assignee = ?, due = ?, original_text = ?, status = "
                           "'edited', updated_at = ?, updated_by = ?, rev = rev + 1 WHERE id = ? AND workspace_id = ? "
                           "AND deleted_at IS NULL AND status = ? AND rev = ?",
                           new_text, assignee, due, original_text, now, ctx.user_id, item_id, ctx.tenant_id,
                           from->token(), row.rev);
  if (!gate) return std::unexpected(records::database_error(gate.error()));
  if (*gate == GateOutcome::Refused) {
    // Unlike in set_status the cited segment is not part of this gate, so a refusal here points to
    // a change or deletion of the item itself since it was read.
    return refuse_at_gate(*tx, "edit refused at atomic write gate", item_id, "concurrent_change");
  }
  if (auto done = CorrectionEventRepository::commit_with(*tx, ctx, learning ? event : std::nullopt); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

}  // namespace pelko::database::repositories
