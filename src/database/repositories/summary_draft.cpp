/*
 * Writes a meeting's generated draft as JSON into its one row and reads it back, checking that the
 * transcript segments it cites still resolve. Both writing methods follow one order: prepare_draft
 * cleans and serializes, check_before_write refuses what can be refused early, write_draft_row
 * changes the row in a transaction, recheck_under_write_lock repeats the checks there, and the
 * commit comes last. store_generated adds the action items between the row write and the re-check.
 * Failures of the SQL layer leave here wrapped by records::database_error, and success is logged
 * only after the commit.
 */
#include "database/repositories/summary_draft.hpp"

#include <fmt/format.h>

#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/row_read.hpp"

namespace pelko::database::repositories {

namespace {

// The logger is a function-local static: it is built on the first call, under the language's
// thread-safe initialization, and so does not depend on the order in which other globals are
// constructed.
const log::Logger& logger() {
  static const log::Logger log = repository_logger("summary_draft");
  return log;
}

// The text stops inside the IN list; resolvable_source_ids appends the placeholders and the
// closing parenthesis. Three fixed parameters come first (meeting, workspace, workspace), so a new
// one here also shifts the position at which the ids are bound.
constexpr std::string_view kResolvableBatchSql =
    "SELECT t.id FROM transcripts t INNER JOIN meetings m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id "
    "WHERE t.meeting_id = ? AND t.workspace_id = ? AND m.workspace_id = ? AND t.deleted_at IS NULL "
    "AND m.deleted_at IS NULL AND t.id IN (";

// The stored columns of a draft before they are read as the record.
struct DraftRow {
  std::string id;
  // Kept as the raw token; get_draft parses it, and a token it does not know fails the read.
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> template_id;
  std::string sections;
  // Unset when the column is NULL, which get_draft passes on as no rules recorded rather than as
  // an empty list.
  std::optional<std::string> applied_rules;
  std::optional<std::string> generated_at;
  std::optional<std::string> approved_at;
  std::optional<std::string> approved_by;
  std::int64_t rev = 0;
};

// Reads the columns by name, so the names must match the select list in get_draft. One status goes
// through all the reads and is tested once at the end: a column that cannot be read makes the
// whole row an error instead of a partly filled draft.
sql::Result<DraftRow> map_draft_row(const sql::Row& row) {
  DraftRow d;
  sql::Status ok;
  read_column(row, "id", d.id, ok);
  read_column(row, "status", d.status, ok);
  read_column(row, "model", d.model, ok);
  read_column(row, "template_id", d.template_id, ok);
  read_column(row, "sections", d.sections, ok);
  read_column(row, "applied_rules", d.applied_rules, ok);
  read_column(row, "generated_at", d.generated_at, ok);
  read_column(row, "approved_at", d.approved_at, ok);
  read_column(row, "approved_by", d.approved_by, ok);
  read_column(row, "rev", d.rev, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return d;
}

// Makes the draft a pure generation: every block "draft" without
// `original_content`. The number of blocks that carried review state.
std::size_t strip_review_state(std::vector<records::DraftSection>& sections) {
  std::size_t forced = 0;
  for (auto& section : sections) {
    for (auto& block : section.blocks) {
      // Has to run before the two resets below, which erase what it looks at. It counts blocks,
      // not fields: an approved block that also has original content adds one. For a plain draft
      // block, an approved one and a draft block with original content, the result is 2.
      if (block.status != records::BlockStatus::Draft || block.original_content) ++forced;
      block.status = records::BlockStatus::Draft;
      block.original_content.reset();
    }
  }
  return forced;
}

// The set folds repeated citations together: blocks citing s1, s1 and s2 give two ids, so later
// counts of unresolved sources are counts of distinct segments.
std::set<std::string> cited_ids(const std::vector<records::DraftSection>& sections) {
  std::set<std::string> ids;
  for (const auto& section : sections) {
    for (const auto& block : section.blocks) ids.insert(block.source_chunk_id);
  }
  return ids;
}

}  // namespace

Result<void> check_before_write(sql::Pool& pool, const AuthContext& ctx, std::string_view operation,
                                          std::string_view meeting_id, const std::set<std::string>& cited) {
  {
    // The inner block ends the life of this connection handle before validate_source_chunk_ids
    // acquires its own. Without it one call would hold two handles at once, and callers could wait
    // on each other when the pool is small.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(records::database_error(conn.error()));
    auto active = meeting_is_active(**conn, ctx, meeting_id);
    if (!active) return std::unexpected(records::database_error(active.error()));
    if (!*active) {
      logger().log(log::Level::Info, fmt::format("{}: meeting not found in this workspace", operation),
                   {log::Field("meeting_id", meeting_id)});
      return std::unexpected(records::meeting_not_found());
    }
  }
  // This answer can be out of date as soon as it is returned, because no transaction covers it.
  // That is why the writing methods ask again through recheck_under_write_lock.
  return SummaryDraftRepository::validate_source_chunk_ids(pool, ctx, meeting_id, cited);
}

// Only the two refusals roll back here; a database error returns with `tx` neither committed nor
// rolled back by this function. In either case the caller must return without committing.
Result<void> recheck_under_write_lock(sql::Transaction& tx, const AuthContext& ctx,
                                                std::string_view operation, std::string_view meeting_id,
                                                const std::set<std::string>& cited) {
  auto active = meeting_is_active(*tx, ctx, meeting_id);
  if (!active) return std::unexpected(records::database_error(active.error()));
  if (!*active) {
    logger().log(log::Level::Warn,
                 fmt::format("{} refused after acquiring write transaction: meeting inactive", operation),
                 {log::Field("meeting_id", meeting_id)});
    // The rollback comes before the refusal is reported, so the caller learns of it when the row
    // change is already undone. If the rollback itself fails, its database error is returned in
    // place of the refusal.
    if (auto rolled_back = tx.rollback(); !rolled_back) return std::unexpected(records::database_error(rolled_back.error()));
    return std::unexpected(records::meeting_not_found());
  }
  // Copied from a set, so each id appears once and the count below is again one of distinct
  // segments, comparable with the one from validate_source_chunk_ids.
  const std::vector<std::string> ids(cited.begin(), cited.end());
  auto unresolved = count_unresolved_sources(*tx, ctx, meeting_id, ids);
  if (!unresolved) return std::unexpected(records::database_error(unresolved.error()));
  if (*unresolved != 0) {
    logger().log(log::Level::Warn,
                 fmt::format("{} refused after acquiring write transaction: source inactive", operation),
                 {log::Field("meeting_id", meeting_id), log::Field("unresolvable", *unresolved)});
    if (auto rolled_back = tx.rollback(); !rolled_back) return std::unexpected(records::database_error(rolled_back.error()));
    return std::unexpected(records::unresolved_sources(*unresolved));
  }
  return {};
}

// Walks the set once and runs one statement for each batch, all on the same connection. With 1201
// ids the batches are 500, 500 and 201. An id that does not resolve is simply absent from the
// result; only a database failure is an error.
Result<std::set<std::string>> SummaryDraftRepository::resolvable_source_ids(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
    const std::set<std::string>& source_chunk_ids) {
  std::set<std::string> resolved;
  if (source_chunk_ids.empty()) return resolved;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(records::database_error(conn.error()));

  auto next = source_chunk_ids.begin();
  while (next != source_chunk_ids.end()) {
    // Pointers to the set's own strings, which spares copying them. They stay valid because the
    // set is const here and outlives the loop.
    std::vector<const std::string*> batch;
    // `next` is shared with the outer loop: when the batch is full it already points at the first
    // id of the following batch. Each pass takes at least one id, so the outer loop ends.
    for (; next != source_chunk_ids.end() && batch.size() < kSourceBatch; ++next) batch.push_back(&*next);

    const std::string statement = std::string(kResolvableBatchSql) + placeholders(batch.size()) + ")";
    auto stmt = (*conn)->prepare(statement);
    if (!stmt) return std::unexpected(records::database_error(stmt.error()));
    sql::Status bound = stmt->bind(1, meeting_id);
    // Each bind runs only if the one before it succeeded, so `bound` still holds the first error
    // when it is tested after the loop.
    if (bound) bound = stmt->bind(2, ctx.tenant_id);
    if (bound) bound = stmt->bind(3, ctx.tenant_id);
    // Parameters count from 1 and the first three are taken, so id 0 goes to position 4 and the
    // last id of a full batch of 500 to position 503.
    for (std::size_t i = 0; bound && i < batch.size(); ++i) bound = stmt->bind(static_cast<int>(i) + 4, *batch[i]);
    if (!bound) return std::unexpected(records::database_error(bound.error()));

    auto ids = stmt->all([](const sql::Row& r) { return r.get<std::string>(0); });
    if (!ids) return std::unexpected(records::database_error(ids.error()));
    resolved.insert(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  }
  return resolved;
}

Result<void> SummaryDraftRepository::validate_source_chunk_ids(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
    const std::set<std::string>& source_chunk_ids) {
  auto resolved = resolvable_source_ids(pool, ctx, meeting_id, source_chunk_ids);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Comparing sizes is enough because the statement returns only ids from the IN list, so the
  // resolved set is part of the requested one. For the same reason the subtraction below cannot
  // wrap: 5 requested and 3 resolved leave 2. Two empty sets are equal, so a draft without
  // citations passes.
  if (resolved->size() == source_chunk_ids.size()) return {};
  const std::size_t unresolved = source_chunk_ids.size() - resolved->size();
  logger().log(log::Level::Warn, "source_chunk_id validation failed: cited segment(s) not found in this workspace",
               {log::Field("meeting_id", meeting_id), log::Field("unresolvable", unresolved)});
  return std::unexpected(records::unresolved_sources(unresolved));
}

namespace {

// A draft made ready for its write: review state stripped (and counted in a
// warning), its citations collected, its columns written as JSON.
struct PreparedDraft {
  // The ids cited by blocks only; store_generated adds those of the action items to a copy.
  std::set<std::string> cited;
  std::string sections;
  std::string applied_rules;
};

// Takes the sections by value because it changes them. It touches no database, so a failure here
// leaves nothing to undo.
Result<PreparedDraft> prepare_draft(std::string_view meeting_id, std::vector<records::DraftSection> sections,
                                              const std::vector<records::AppliedRule>& applied_rules) {
  // Stripping must come before write_sections below, or the incoming review state would end up in
  // the stored JSON.
  if (const std::size_t forced = strip_review_state(sections); forced != 0) {
    logger().log(log::Level::Warn, "upsert_draft ignored producer-supplied human-review state",
                 {log::Field("meeting_id", meeting_id), log::Field("forced_to_draft", forced)});
  }
  PreparedDraft prepared;
  prepared.cited = cited_ids(sections);
  auto sections_text = records::write_sections(sections);
  if (!sections_text) return std::unexpected(std::move(sections_text.error()));
  auto rules_text = records::write_applied_rules(applied_rules);
  if (!rules_text) return std::unexpected(std::move(rules_text.error()));
  prepared.sections = std::move(*sections_text);
  prepared.applied_rules = std::move(*rules_text);
  return prepared;
}

// Inserts or rewrites the meeting's one row on `tx`; the row's id. No
// `deleted_at` filter: a soft-deleted row of the meeting is revived.
Result<std::string> write_draft_row(sql::Transaction& tx, const AuthContext& ctx,
                                              std::string_view meeting_id, const PreparedDraft& draft,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& template_id, const std::string& now) {
  // Soft-deleted rows have to be found too: skipping them would send the meeting to the insert
  // branch and give it a second row beside the old one.
  auto existing = tx->query_optional("SELECT id FROM summaries WHERE meeting_id = ? AND workspace_id = ?",
                                     [](const sql::Row& r) { return r.get<std::string>(0); }, meeting_id,
                                     ctx.tenant_id);
  if (!existing) return std::unexpected(records::database_error(existing.error()));

  std::string summary_id;
  // Two levels are told apart: a failed query was returned above, while an empty optional means
  // the query worked and the meeting has no row yet.
  if (!*existing) {
    summary_id = new_row_id();
    // `now` is bound three times, for generated_at, created_at and updated_at, so a new row
    // carries one identical time in all of them. The approval columns are not in the list, and
    // `rev` starts at 1.
    auto inserted = tx->execute(
        "INSERT INTO summaries (id, meeting_id, workspace_id, status, model, template_id, sections, applied_rules, "
        "generated_at, created_at, updated_at, updated_by, rev) VALUES (?, ?, ?, 'draft', ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        summary_id, meeting_id, ctx.tenant_id, model, template_id, draft.sections, draft.applied_rules, now, now, now,
        ctx.user_id);
    if (!inserted) return std::unexpected(records::database_error(inserted.error()));
  } else {
    summary_id = std::move(**existing);
    // `now` is bound twice here, since created_at is left alone. Raising `rev` makes a review
    // based on the earlier draft lose its gate: if it read rev 4 and this write makes it 5, a
    // block change that expects 4 matches no row and cannot overwrite the new sections.
    auto updated = tx->execute(
        "UPDATE summaries SET status = 'draft', model = ?, template_id = ?, sections = ?, applied_rules = ?, "
        "generated_at = ?, approved_at = NULL, approved_by = NULL, deleted_at = NULL, updated_at = ?, "
        "updated_by = ?, rev = rev + 1 WHERE id = ? AND workspace_id = ?",
        model, template_id, draft.sections, draft.applied_rules, now, now, ctx.user_id, summary_id, ctx.tenant_id);
    if (!updated) return std::unexpected(records::database_error(updated.error()));
  }
  return summary_id;
}

}  // namespace

Result<std::string> SummaryDraftRepository::upsert_draft(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
    std::vector<records::DraftSection> sections, const std::optional<std::string>& model,
    const std::optional<std::string>& template_id, const std::vector<records::AppliedRule>& applied_rules) {
  // Comes first because the checks need the cited ids. As a result, sections that cannot be
  // written as JSON are reported even when the meeting does not exist either.
  auto draft = prepare_draft(meeting_id, std::move(sections), applied_rules);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (auto checked = check_before_write(pool, ctx, "upsert_draft", meeting_id, draft->cited); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // Read once and passed down, so the time columns of one write agree with each other.
  const std::string now = format_datetime_utc(now_utc());
  // A deferred transaction: it takes the write lock at its first write, and
  // the re-checks run after that, so nothing can deactivate the meeting or a
  // cited segment between them and the commit. The checks before it only
  // spare the write when the answer is already known.
  auto tx = pool.begin();
  if (!tx) return std::unexpected(records::database_error(tx.error()));
  auto summary_id = write_draft_row(*tx, ctx, meeting_id, *draft, model, template_id, now);
  // This return, like the one after the re-check, leaves before the commit, so the new row
  // contents are never made permanent.
  if (!summary_id) return std::unexpected(std::move(summary_id.error()));
  if (auto checked = recheck_under_write_lock(*tx, ctx, "upsert_draft", meeting_id, draft->cited); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  if (auto committed = tx->commit(); !committed) return std::unexpected(records::database_error(committed.error()));
  logger().log(log::Level::Info, "persisted structured summary draft",
               {log::Field("meeting_id", meeting_id), log::Field("summary_id", *summary_id)});
  return summary_id;
}

Result<std::string> SummaryDraftRepository::store_generated(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id, std::vector<records::DraftSection> sections,
    const std::optional<std::string>& model, const std::optional<std::string>& template_id,
    const std::vector<records::AppliedRule>& applied_rules, const std::vector<ActionItemDraft>& action_items) {
  auto draft = prepare_draft(meeting_id, std::move(sections), applied_rules);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // Joined into one set so that a segment cited by both a block and an item is checked once:
  // blocks citing a and b with items citing b and c give a, b and c. The same set must go to both
  // checks, or an item's source could vanish unnoticed between them.
  std::set<std::string> cited = draft->cited;
  for (const auto& item : action_items) cited.insert(item.source_chunk_id);
  if (auto checked = check_before_write(pool, ctx, "upsert_draft", meeting_id, cited); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  const std::string now = format_datetime_utc(now_utc());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(records::database_error(tx.error()));
  auto summary_id = write_draft_row(*tx, ctx, meeting_id, *draft, model, template_id, now);
  if (!summary_id) return std::unexpected(std::move(summary_id.error()));
  // Uses the same transaction and the same `now` as the draft row. An error returns before the
  // commit, so the draft written just above is not kept without its items.
  if (auto written = ActionItemRepository::write_drafts(*tx, ctx, meeting_id, action_items, now); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto checked = recheck_under_write_lock(*tx, ctx, "upsert_draft", meeting_id, cited); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  if (auto committed = tx->commit(); !committed) return std::unexpected(records::database_error(committed.error()));
  logger().log(log::Level::Info, "persisted structured summary draft",
               {log::Field("meeting_id", meeting_id), log::Field("summary_id", *summary_id)});
  logger().log(log::Level::Info, "persisted action item drafts",
               {log::Field("meeting_id", meeting_id), log::Field("inserted", action_items.size())});
  return summary_id;
}

// The filters have to stay in step with kResolvableBatchSql; otherwise generation could be offered
// segments that the write then refuses as sources. The meeting's workspace needs no parameter of
// its own here, because the join ties it to the segment's, which is bound.
Result<std::vector<GroundingSegment>> SummaryDraftRepository::grounding_segments(
    sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) {
  // The rowid after the time makes the order total for segments of equal
  // (or no) start time.
  auto rows = pool.query_all(
      "SELECT t.id, t.timestamp, t.transcript FROM transcripts t INNER JOIN meetings m ON m.id = t.meeting_id "
      "AND m.workspace_id = t.workspace_id WHERE t.meeting_id = ? AND t.workspace_id = ? AND t.deleted_at IS NULL "
      "AND m.deleted_at IS NULL ORDER BY t.audio_start_time ASC, t.rowid ASC",
      [](const sql::Row& row) -> sql::Result<GroundingSegment> {
        GroundingSegment s;
        sql::Status ok;
        read_column(row, "id", s.id, ok);
        read_column(row, "timestamp", s.timestamp, ok);
        read_column(row, "transcript", s.text, ok);
        // One unreadable row fails the whole query, so generation never works from a list with
        // silent gaps.
        if (!ok) return std::unexpected(std::move(ok.error()));
        return s;
      },
      meeting_id, ctx.tenant_id);
  if (!rows) return std::unexpected(records::database_error(rows.error()));
  return std::move(*rows);
}

// Unlike write_draft_row, this skips soft-deleted rows: a deleted draft reads as none until the
// next generation revives its row.
Result<std::optional<SummaryDraft>> SummaryDraftRepository::get_draft(sql::Pool& pool,
                                                                                const AuthContext& ctx,
                                                                                std::string_view meeting_id) {
  auto row = pool.query_optional(
      "SELECT id, status, model, template_id, sections, applied_rules, generated_at, approved_at, approved_by, rev "
      "FROM summaries WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL",
      map_draft_row, meeting_id, ctx.tenant_id);
  if (!row) return std::unexpected(records::database_error(row.error()));
  // A missing draft is a success holding an empty optional, so callers must test both the result
  // and the optional inside it.
  if (!*row) return std::optional<SummaryDraft>();
  // A reference to the row just read, so that its strings can be moved into the result below
  // instead of copied.
  DraftRow& d = **row;

  // Status, sections and rules are parsed in turn, and the first that fails ends the read with its
  // own error; a draft is returned only when all the stored text was understood.
  auto status = records::SummaryStatus::from_token(d.status);
  if (!status) return std::unexpected(std::move(status.error()));
  auto sections = records::read_sections(d.sections);
  if (!sections) return std::unexpected(std::move(sections.error()));
  std::optional<std::vector<records::AppliedRule>> rules;
  if (d.applied_rules) {
    auto read = records::read_applied_rules(*d.applied_rules);
    if (!read) return std::unexpected(std::move(read.error()));
    rules = std::move(*read);
  }
  // The values are matched to SummaryDraft by position, so their order must follow its
  // declaration. Several neighbours share a type (model and template_id; generated_at, approved_at
  // and approved_by), so swapping two of them would still compile and quietly mix up the fields.
  return SummaryDraft{std::move(d.id),         std::string(meeting_id),  *status,
                      std::move(d.model),      std::move(d.template_id), std::move(*sections),
                      std::move(rules),        std::move(d.generated_at), std::move(d.approved_at),
                      std::move(d.approved_by), d.rev};
}

}  // namespace pelko::database::repositories
