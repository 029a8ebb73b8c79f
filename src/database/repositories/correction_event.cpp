/*
 * Appends human review actions to the correction_events table and reads them back for the caller's
 * workspace. A write inserts the row on the caller's open transaction, and commit_with then
 * commits it together with the change it records. A read goes through two steps: map_event_row
 * copies the columns as stored, then collect turns the two token columns into their types, so one
 * unknown token fails the whole read. Database failures are converted to the records error type on
 * the way out.
 */
#include "database/repositories/correction_event.hpp"

#include <algorithm>

#include "platform/base/json_optional.hpp"
#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/row_read.hpp"

namespace pelko::database::repositories {

namespace {

// Built on the first call, so it doesn't depend on the initialization order of statics in other
// translation units.
const log::Logger& logger() {
  static const log::Logger log = repository_logger("correction_event");
  return log;
}

// Shared by both list queries; map_event_row looks columns up by these names, so a name dropped
// here breaks both reads. The source_chunk_id that append stores is not read back.
constexpr std::string_view kEventColumns =
    "id, meeting_id, subject_kind, subject_id, action, original_text, final_text, reason, block_type, section_title, "
    "template_id, model, created_at";

// The position of a token in the array is the enumerator's value, so kTokens and Value must keep
// the same order. For example "reject" is found at index 1, which casts to
// CorrectionAction::Reject.
template <class Token, std::size_t N>
Result<Token> parse_token(const std::array<std::string_view, N>& tokens, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (tokens[i] == text) return Token(static_cast<typename Token::Value>(i));
  }
  return std::unexpected(records::unknown_correction_token(std::string(text)));
}

// The columns as stored; the two tokens are checked after the read, since a
// row mapper can only fail with the toolkit's error.
struct EventRow {
  // Its subject_kind and action hold only their defaults until collect fills them from the two
  // strings below.
  CorrectionEvent event;
  std::string subject_kind;
  std::string action;
};

sql::Result<EventRow> map_event_row(const sql::Row& row) {
  EventRow r;
  // One status is passed through all the reads and checked once after the last, before the row is
  // used.
  sql::Status ok;
  read_column(row, "id", r.event.id, ok);
  read_column(row, "meeting_id", r.event.meeting_id, ok);
  read_column(row, "subject_kind", r.subject_kind, ok);
  read_column(row, "subject_id", r.event.subject_id, ok);
  read_column(row, "action", r.action, ok);
  read_column(row, "original_text", r.event.original_text, ok);
  read_column(row, "final_text", r.event.final_text, ok);
  read_column(row, "reason", r.event.reason, ok);
  read_column(row, "block_type", r.event.block_type, ok);
  read_column(row, "section_title", r.event.section_title, ok);
  read_column(row, "template_id", r.event.template_id, ok);
  read_column(row, "model", r.event.model, ok);
  read_column(row, "created_at", r.event.created_at, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// Appends the rows' events to `out`; the first unknown token fails the read.
Result<void> collect(std::vector<EventRow>& rows, std::vector<CorrectionEvent>& out) {
  for (auto& r : rows) {
    auto kind = CorrectionSubjectKind::from_token(r.subject_kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto action = CorrectionAction::from_token(r.action);
    if (!action) return std::unexpected(std::move(action.error()));
    r.event.subject_kind = *kind;
    r.event.action = *action;
    // The event is moved out, so the rows are spent after this call.
    out.push_back(std::move(r.event));
  }
  return {};
}

}  // namespace

Result<CorrectionSubjectKind> CorrectionSubjectKind::from_token(std::string_view token) {
  return parse_token<CorrectionSubjectKind>(kTokens, token);
}

Result<CorrectionAction> CorrectionAction::from_token(std::string_view token) {
  return parse_token<CorrectionAction>(kTokens, token);
}

// Maps by name instead of casting, because the two enumerations are separate and their numeric
// values need not agree.
CorrectionAction CorrectionAction::for_review(records::BlockStatus to) {
  switch (to.value()) {
    case records::BlockStatus::Draft: return Restore;
    case records::BlockStatus::Approved: return Approve;
    case records::BlockStatus::Edited: return Edit;
    case records::BlockStatus::Rejected: return Reject;
  }
  // Reached only by a value that matches none of the four cases.
  return Edit;
}

// The initializers are positional and must follow the field order of CorrectionEvidenceItem;
// several neighbours share a type, so a swap would still compile.
CorrectionEvidenceItem CorrectionEvidenceItem::from_event(const CorrectionEvent& event) {
  return CorrectionEvidenceItem{event.id,         event.meeting_id, std::string(event.action.token()),
                                event.original_text, event.final_text, event.reason, event.created_at};
}

nlohmann::ordered_json to_json(const CorrectionEvidenceItem& item) {
  // An ordered_json keeps insertion order, so the order of these assignments is the key order of
  // the output.
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["meeting_id"] = item.meeting_id;
  j["action"] = item.action;
  j["original_text"] = item.original_text;
  j["final_text"] = item.final_text;
  j["reason"] = item.reason;
  j["created_at"] = item.created_at;
  return j;
}

Result<std::string> CorrectionEventRepository::append(sql::Connection& conn, const AuthContext& ctx,
                                                                const NewCorrectionEvent& event) {
  const std::string id = new_row_id();
  // Read once and bound twice, so that created_at and updated_at are equal on a new row.
  const std::string now = format_datetime_utc(now_utc());
  // Sixteen placeholders take the sixteen arguments in column order; rev, the seventeenth column,
  // is the literal 1.
  auto inserted = conn.execute(
      "INSERT INTO correction_events (id, workspace_id, meeting_id, subject_kind, subject_id, action, original_text, "
      "final_text, reason, block_type, section_title, template_id, model, source_chunk_id, created_at, updated_at, "
      "rev) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
      id, ctx.tenant_id, event.meeting_id, event.subject_kind.token(), event.subject_id, event.action.token(),
      event.original_text, event.final_text, event.reason, event.block_type, event.section_title, event.template_id,
      event.model, event.source_chunk_id, now, now);
  if (!inserted) return std::unexpected(records::database_error(inserted.error()));
  // Only identifiers and tokens are logged; the original text, final text and reason stay out.
  logger().log(log::Level::Info, "correction event appended",
               {log::Field("meeting_id", event.meeting_id), log::Field("event_id", id),
                log::Field("subject", event.subject_kind.token()), log::Field("action", event.action.token())});
  return id;
}

Result<void> CorrectionEventRepository::commit_with(sql::Transaction& tx, const AuthContext& ctx,
                                                             const std::optional<NewCorrectionEvent>& event) {
  // Without an event the call is just the commit.
  if (event) {
    auto appended = append(*tx, ctx, *event);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  if (auto committed = tx.commit(); !committed) return std::unexpected(records::database_error(committed.error()));
  return {};
}

Result<std::vector<CorrectionEvent>> CorrectionEventRepository::list_recent(sql::Pool& pool,
                                                                                      const AuthContext& ctx,
                                                                                      std::int64_t limit) {
  // The id breaks ties between events with the same created_at, which keeps the order repeatable.
  // A negative limit is raised to 0, so -5 gives no rows.
  auto rows = pool.query_all(fmt::format("SELECT {} FROM correction_events WHERE workspace_id = ? "
                                         "ORDER BY created_at DESC, id DESC LIMIT ?",
                                         kEventColumns),
                             map_event_row, ctx.tenant_id, std::max<std::int64_t>(limit, 0));
  if (!rows) return std::unexpected(records::database_error(rows.error()));
  std::vector<CorrectionEvent> events;
  events.reserve(rows->size());
  if (auto ok = collect(*rows, events); !ok) return std::unexpected(std::move(ok.error()));
  return events;
}

Result<std::vector<CorrectionEvent>> CorrectionEventRepository::list_by_ids(
    sql::Pool& pool, const AuthContext& ctx, const std::vector<std::string>& ids) {
  std::vector<CorrectionEvent> events;
  // Answers before taking a connection from the pool; it also means placeholders is never asked
  // for an empty list.
  if (ids.empty()) return events;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(records::database_error(conn.error()));
  // With 1200 ids the chunks start at 0, 500 and 1000 and hold 500, 500 and 200 ids. Sorting
  // happens inside each statement, so the combined list is not sorted by creation across chunks.
  for (std::size_t start = 0; start < ids.size(); start += kIdBatch) {
    const std::size_t n = std::min(kIdBatch, ids.size() - start);
    const std::string statement =
        fmt::format("SELECT {} FROM correction_events WHERE workspace_id = ? AND id IN ({}) ORDER BY created_at ASC, id ASC",
                    kEventColumns, placeholders(n));
    // Prepared anew for each chunk, since the number of placeholders depends on n.
    auto stmt = (*conn)->prepare(statement);
    if (!stmt) return std::unexpected(records::database_error(stmt.error()));
    sql::Status bound = stmt->bind(1, ctx.tenant_id);
    // Parameter 1 is the workspace, so the ids begin at 2: a full chunk of 500 binds 2 to 501. The
    // loop stops at the first failed bind, leaving its error in `bound` for the check below.
    for (std::size_t i = 0; bound && i < n; ++i) bound = stmt->bind(static_cast<int>(i) + 2, ids[start + i]);
    if (!bound) return std::unexpected(records::database_error(bound.error()));
    auto rows = stmt->all(map_event_row);
    if (!rows) return std::unexpected(records::database_error(rows.error()));
    if (auto ok = collect(*rows, events); !ok) return std::unexpected(std::move(ok.error()));
  }
  return events;
}

// Counts rows without parsing their tokens, so a row whose token would fail the list reads is
// still counted.
Result<std::int64_t> CorrectionEventRepository::count(sql::Pool& pool, const AuthContext& ctx) {
  auto n = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM correction_events WHERE workspace_id = ?",
                                           ctx.tenant_id);
  if (!n) return std::unexpected(records::database_error(n.error()));
  return *n;
}

}  // namespace pelko::database::repositories
