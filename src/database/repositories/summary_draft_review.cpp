// The human review of a stored draft: block approve, reject, restore and
// edit, and the approval of the whole summary.

#include "database/repositories/summary_draft.hpp"

#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/row_read.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/strict_json.hpp"

namespace pelko::database::repositories {

namespace {

// The logger is a function-local static, so it is built once on first use, and that initialisation
// is safe when several threads arrive together.
const log::Logger& logger() {
  static const log::Logger log = repository_logger("summary_draft");
  return log;
}

// What the block operations read of the meeting's live draft.
struct ReviewRow {
  std::string id;
  std::string status;  // as stored: the summary approval gates on it
  // Still the stored text here; records::read_sections parses it later, and a parse failure
  // becomes the caller's error.
  std::string sections;
  std::optional<std::string> model;
  std::optional<std::string> template_id;
  // Handed back as the expected revision when a review action writes, so a row that has changed
  // since this read is not overwritten.
  std::int64_t rev = 0;
};

// Has three outcomes: an error when the query or a column read fails, an empty optional when the
// workspace has no undeleted summary for the meeting, and otherwise the row. Callers therefore
// test the Result first and the optional second.
Result<std::optional<ReviewRow>> read_for_review(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view meeting_id) {
  auto row = pool.query_optional(
      "SELECT id, status, sections, model, template_id, rev FROM summaries WHERE meeting_id = ? AND "
      "workspace_id = ? AND deleted_at IS NULL",
      [](const sql::Row& r) -> sql::Result<ReviewRow> {
        ReviewRow out;
        // One status is shared by the six column reads and tested once after them, so a
        // half-filled row is never returned as a success.
        sql::Status ok;
        read_column(r, "id", out.id, ok);
        read_column(r, "status", out.status, ok);
        read_column(r, "sections", out.sections, ok);
        read_column(r, "model", out.model, ok);
        read_column(r, "template_id", out.template_id, ok);
        read_column(r, "rev", out.rev, ok);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return out;
      },
      meeting_id, ctx.tenant_id);
  if (!row) return std::unexpected(records::database_error(row.error()));
  return std::move(*row);
}

// Only writes the log entry. The caller still has to return its own false or empty optional to
// stop the operation.
void refuse(log::Level level, std::string_view message, std::string_view meeting_id, std::string_view block_id,
            std::string_view reason_code) {
  logger().log(level, message,
               {log::Field("meeting_id", meeting_id), log::Field("block_id", block_id),
                log::Field("reason_code", reason_code)});
}

// The texts an event of a block action holds, copied before the block changes.
struct BlockEvent {
  std::string original_text;
  // Unset when the action leaves no accepted text; view() then leaves the event's final_text
  // untouched.
  std::optional<std::string> final_text;
  std::optional<std::string> reason;
  std::string block_type;
  std::string section_title;
  std::string source_chunk_id;
  CorrectionAction action = CorrectionAction::Edit;

  // Combines the texts held here with the template and model of the draft row. Both write paths
  // call it only when learning is enabled, and keep this object and the row alive until the write
  // has returned.
  NewCorrectionEvent view(std::string_view meeting_id, std::string_view block_id, const ReviewRow& row) const {
    NewCorrectionEvent e;
    e.meeting_id = meeting_id;
    e.subject_kind = CorrectionSubjectKind::SummaryBlock;
    e.subject_id = block_id;
    e.action = action;
    e.original_text = original_text;
    if (final_text) e.final_text = *final_text;
    if (reason) e.reason = *reason;
    e.block_type = block_type;
    e.section_title = section_title;
    if (row.template_id) e.template_id = *row.template_id;
    if (row.model) e.model = *row.model;
    e.source_chunk_id = source_chunk_id;
    return e;
  }
};

// The original is the text as first drafted, not the text before this action. If a block was
// drafted as "A" and edited to "B", a later edit to "C" gives an event with original "A" and final
// "C", because original_content already holds "A".
BlockEvent event_before(const records::DraftBlock& block, const std::string& section_title, CorrectionAction action) {
  BlockEvent e;
  e.original_text = block.original_content.value_or(block.content);
  e.block_type = std::string(block.type.token());
  e.section_title = section_title;
  e.source_chunk_id = block.source_chunk_id;
  e.action = action;
  return e;
}

// The live draft's row, its parsed sections and the block a review action names.
struct BlockUnderReview {
  ReviewRow row;
  std::vector<records::DraftSection> sections;
  // The block is located by two positions rather than a pointer, so the location still holds after
  // the struct, with its vector, is moved out of the finder.
  std::size_t section = 0;
  std::size_t index = 0;

  // Returns a reference into `sections`, so a change made through it is part of what
  // write_sections later serialises.
  records::DraftBlock& block() { return sections[section].blocks[index]; }
  const std::string& section_title() const { return sections[section].title; }
};

// Reads the meeting's live draft and finds the block; nothing (with the
// refusal logged under `refused`) when either is missing.
Result<std::optional<BlockUnderReview>> find_block_for_review(sql::Pool& pool, const AuthContext& ctx,
                                                                       std::string_view meeting_id,
                                                                       std::string_view block_id,
                                                                       std::string_view refused) {
  auto read = read_for_review(pool, ctx, meeting_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    refuse(log::Level::Info, refused, meeting_id, block_id, "summary_not_found");
    return std::nullopt;
  }
  auto sections = records::read_sections((*read)->sections);
  if (!sections) return std::unexpected(std::move(sections.error()));
  // Sections and blocks are searched in stored order and the first block with the id wins. The row
  // and the parsed sections are moved into the result, and the function returns at once, so
  // neither is used after the move.
  for (std::size_t s = 0; s < sections->size(); ++s) {
    const auto& blocks = (*sections)[s].blocks;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b].id == block_id) return BlockUnderReview{std::move(**read), std::move(*sections), s, b};
    }
  }
  refuse(log::Level::Info, refused, meeting_id, block_id, "block_not_found");
  return std::nullopt;
}

}  // namespace

// Returns true only once the new status is stored. False means a logged refusal: no draft, no such
// block, a transition that is not allowed, a citation that does not resolve, or a row that changed
// meanwhile. Errors are kept for failed reads, parsing, serialising and writes.
Result<bool> SummaryDraftRepository::set_block_status(sql::Pool& pool, const AuthContext& ctx,
                                                                std::string_view meeting_id,
                                                                std::string_view block_id, records::BlockStatus to,
                                                                const std::optional<std::string>& reason) {
  auto found = find_block_for_review(pool, ctx, meeting_id, block_id, "set_block_status refused");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  // This reference and the pointers below it point into `found`, which has to stay alive and
  // unmoved until the write is done.
  const ReviewRow& row = (*found)->row;
  auto* sections = &(*found)->sections;
  records::DraftBlock* block = &(*found)->block();
  const std::string* section_title = &(*found)->section_title();
  const auto transition = records::review_transition(block->status, to);
  if (transition == records::Transition::Refused) {
    logger().log(log::Level::Info, "set_block_status refused",
                 {log::Field("meeting_id", meeting_id), log::Field("block_id", block_id),
                  log::Field("from", block->status.token()), log::Field("to", to.token()),
                  log::Field("reason_code", "illegal_transition")});
    return false;
  }
  // Stays empty for transitions that do not depend on the citation, and the UPDATE then runs
  // without its transcript condition.
  std::optional<SourceGate> gate;
  if (transition == records::Transition::AllowedIfCitationResolves) {
    // This early look gives the log a precise reason. It does not settle the matter, since the
    // segment could be deleted before the write, so the same citation also goes into the gate and
    // is tested again inside the UPDATE.
    auto resolved = resolvable_source_ids(pool, ctx, meeting_id, {block->source_chunk_id});
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->empty()) {
      refuse(log::Level::Warn, "set_block_status refused: cited segment no longer resolves", meeting_id, block_id,
             "unresolvable_source");
      return false;
    }
    gate = SourceGate{std::string(meeting_id), block->source_chunk_id};
  }

  BlockEvent event = event_before(*block, *section_title, CorrectionAction::for_review(to));
  // Approving records the block's current text as final, even when it equals the original. Other
  // target statuses leave final_text unset.
  if (to == records::BlockStatus::Approved || to == records::BlockStatus::Edited) event.final_text = block->content;
  event.reason = reason;
  // Changes the block inside the parsed sections, so it must come before write_sections, which
  // serialises the whole list and not just this block.
  block->status = to;
  auto text = records::write_sections(*sections);
  if (!text) return std::unexpected(std::move(text.error()));

  // The setting decides only whether a correction event goes with the write; the status change is
  // stored either way.
  const bool learning = SettingsRepository::is_learning_enabled(pool, ctx);
  auto written = write_sections_as_draft(pool, ctx, row.id, *text, row.rev, gate,
                                         learning ? std::optional(event.view(meeting_id, block_id, row))
                                                  : std::nullopt);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) {
    // A refused UPDATE does not tell which of its conditions failed, so the reason code names both
    // possibilities.
    refuse(log::Level::Warn, "set_block_status refused at atomic write gate", meeting_id, block_id,
           "concurrent_change_or_unresolvable_source");
  }
  return *written;
}

// Replaces the block's text and marks it Edited, whatever status it had among those edit_allowed
// accepts. Since approve_summary counts Edited as unapproved, the block has to be approved again
// before the summary can be.
Result<bool> SummaryDraftRepository::edit_block(sql::Pool& pool, const AuthContext& ctx,
                                                          std::string_view meeting_id, std::string_view block_id,
                                                          std::string_view content) {
  auto found = find_block_for_review(pool, ctx, meeting_id, block_id, "edit_block refused");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  const ReviewRow& row = (*found)->row;
  auto* sections = &(*found)->sections;
  records::DraftBlock* block = &(*found)->block();
  const std::string* section_title = &(*found)->section_title();
  if (!records::edit_allowed(block->status)) {
    refuse(log::Level::Info, "edit_block refused: rejected blocks must be restored to draft first", meeting_id,
           block_id, "illegal_transition");
    return false;
  }

  BlockEvent event = event_before(*block, *section_title, CorrectionAction::Edit);
  event.final_text = std::string(content);
  // original_content keeps the text as first drafted, through every edit.
  if (!block->original_content) block->original_content = block->content;
  block->content = std::string(content);
  block->status = records::BlockStatus::Edited;
  auto text = records::write_sections(*sections);
  if (!text) return std::unexpected(std::move(text.error()));

  const bool learning = SettingsRepository::is_learning_enabled(pool, ctx);
  // No source gate is passed: an edit is stored without testing whether the block's citation still
  // resolves, which is left to the approvals.
  auto written = write_sections_as_draft(pool, ctx, row.id, *text, row.rev, std::nullopt,
                                         learning ? std::optional(event.view(meeting_id, block_id, row))
                                                  : std::nullopt);
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) {
    refuse(log::Level::Warn, "edit_block refused at atomic write gate", meeting_id, block_id, "concurrent_change");
  }
  return *written;
}

// Shared by status changes and edits. The sections and the optional correction event go through
// one transaction, so a refused write records no event. A false result means that the gated UPDATE
// was refused.
Result<bool> SummaryDraftRepository::write_sections_as_draft(
    sql::Pool& pool, const AuthContext& ctx, std::string_view summary_id, std::string_view sections,
    std::int64_t expected_rev, const std::optional<SourceGate>& source_gate,
    const std::optional<NewCorrectionEvent>& event) {
  const std::string now = format_datetime_utc(now_utc());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(records::database_error(tx.error()));
  // Any block change puts the summary back to draft and clears its approval. The rev test catches
  // lost updates: if two reviewers both read rev 7, the first write makes it 8 and the second,
  // still expecting 7, matches no row.
  constexpr std::string_view kWrite =
      "UPDATE summaries SET sections = ?, status = 'draft', approved_at = NULL, approved_by = NULL, updated_at = ?, "
      "updated_by = ?, rev = rev + 1 WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL AND rev = ?";
  // Values are bound by position. The first six serve the base statement in both branches; the
  // gated branch appends four more for the EXISTS clause, in the order segment, meeting, and the
  // workspace twice. Changing either SQL text means changing the argument list with it.
  auto gate = source_gate
                  ? gated_update(**tx,
                                 std::string(kWrite) +
                                     " AND EXISTS ( SELECT 1 FROM transcripts t INNER JOIN meetings m ON m.id = "
                                     "t.meeting_id AND m.workspace_id = t.workspace_id WHERE t.id = ? AND "
                                     "t.meeting_id = ? AND t.workspace_id = ? AND m.workspace_id = ? AND "
                                     "t.deleted_at IS NULL AND m.deleted_at IS NULL )",
                                 sections, now, ctx.user_id, summary_id, ctx.tenant_id, expected_rev,
                                 source_gate->source_chunk_id, source_gate->meeting_id, ctx.tenant_id, ctx.tenant_id)
                  : gated_update(**tx, kWrite, sections, now, ctx.user_id, summary_id, ctx.tenant_id, expected_rev);
  if (!gate) return std::unexpected(records::database_error(gate.error()));
  if (*gate == GateOutcome::Refused) {
    // The refusal is reported as false only if the rollback succeeds; a failing rollback is
    // returned as an error instead.
    if (auto rolled_back = tx->rollback(); !rolled_back) return std::unexpected(records::database_error(rolled_back.error()));
    return false;
  }
  // Called even when there is no event, because this call also has to finish the transaction: no
  // other commit follows before true is returned.
  if (auto done = CorrectionEventRepository::commit_with(*tx, ctx, event); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

// Checks the draft in memory first, so that each refusal gets its own reason code, then repeats
// the decisive conditions in the UPDATE. It changes only the summary row and records no correction
// event.
Result<bool> SummaryDraftRepository::approve_summary(sql::Pool& pool, const AuthContext& ctx,
                                                               std::string_view meeting_id) {
  auto read = read_for_review(pool, ctx, meeting_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    logger().log(log::Level::Info, "approve_summary refused",
                 {log::Field("meeting_id", meeting_id), log::Field("reason_code", "summary_not_found")});
    return false;
  }
  const ReviewRow& row = **read;
  auto sections = records::read_sections(row.sections);
  if (!sections) return std::unexpected(std::move(sections.error()));

  // Rejected blocks are out of the approved summary: neither their status nor
  // their citations matter.
  std::size_t approvable = 0;
  std::size_t unapproved = 0;
  // A set, so blocks citing the same segment count once. Blocks citing t1, t1 and t2 require two
  // ids; if only t1 resolves, 1 < 2 refuses the approval and the log reports one unresolvable.
  std::set<std::string> required;
  for (const auto& section : *sections) {
    for (const auto& block : section.blocks) {
      if (block.status == records::BlockStatus::Rejected) continue;
      ++approvable;
      if (block.status != records::BlockStatus::Approved) ++unapproved;
      required.insert(block.source_chunk_id);
    }
  }
  // Covers a summary with no blocks and one whose blocks are all rejected. Without this test both
  // would pass the next one, as their unapproved count is 0.
  if (approvable == 0) {
    logger().log(log::Level::Warn, "approve_summary refused",
                 {log::Field("meeting_id", meeting_id), log::Field("reason_code", "no_approvable_blocks")});
    return false;
  }
  // Edited blocks count here too. With one Approved, one Edited and one Rejected block, approvable
  // is 2 and unapproved is 1, so the summary is refused.
  if (unapproved != 0) {
    logger().log(log::Level::Warn, "approve_summary refused",
                 {log::Field("meeting_id", meeting_id), log::Field("unapproved", unapproved),
                  log::Field("reason_code", "unapproved_blocks")});
    return false;
  }
  auto resolved = resolvable_source_ids(pool, ctx, meeting_id, required);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->size() < required.size()) {
    logger().log(log::Level::Warn, "approve_summary refused: cited segment(s) no longer resolve",
                 {log::Field("meeting_id", meeting_id), log::Field("unresolvable", required.size() - resolved->size()),
                  log::Field("reason_code", "unresolvable_sources")});
    return false;
  }

  // The ids travel as one JSON array bound to a single parameter, which json_each unpacks in the
  // UPDATE. The statement text thus stays the same however many segments are cited.
  strict_json::Value ids = strict_json::Value::array();
  for (const auto& id : required) ids.push_back(id);
  auto ids_text = strict_json::dump(ids);
  if (!ids_text) return std::unexpected(records::payload_error(ids_text.error().message()));
  const std::string now = format_datetime_utc(now_utc());
  // A plain connection is enough here, since the approval is a single UPDATE with nothing else to
  // commit alongside it.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(records::database_error(conn.error()));
  // One statement re-checks everything the decision rests on: the row as
  // read (status and rev) and every required citation.
  auto gate = gated_update(
      **conn,
      "UPDATE summaries SET status = 'approved', approved_at = ?, approved_by = ?, updated_at = ?, updated_by = ?, "
      "rev = rev + 1 WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL AND status = ? AND rev = ? AND NOT "
      "EXISTS ( SELECT 1 FROM json_each(?) AS required_source WHERE NOT EXISTS ( SELECT 1 FROM transcripts t INNER "
      "JOIN meetings m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id WHERE t.id = "
      "CAST(required_source.value AS TEXT) AND t.meeting_id = ? AND t.workspace_id = ? AND m.workspace_id = ? AND "
      "t.deleted_at IS NULL AND m.deleted_at IS NULL ) )",
      now, ctx.user_id, now, ctx.user_id, row.id, ctx.tenant_id, row.status, row.rev, *ids_text, meeting_id,
      ctx.tenant_id, ctx.tenant_id);
  if (!gate) return std::unexpected(records::database_error(gate.error()));
  // Reached when the row's status or rev moved on, the row was deleted, or a cited segment
  // vanished after the checks above. The caller gets false, as for the other refusals.
  if (*gate == GateOutcome::Refused) {
    logger().log(log::Level::Warn, "approve_summary refused at atomic write gate",
                 {log::Field("meeting_id", meeting_id),
                  log::Field("reason_code", "concurrent_change_or_unresolvable_sources")});
    return false;
  }
  logger().log(log::Level::Info, "summary approved by human reviewer",
               {log::Field("meeting_id", meeting_id), log::Field("summary_id", row.id)});
  return true;
}

}  // namespace pelko::database::repositories
