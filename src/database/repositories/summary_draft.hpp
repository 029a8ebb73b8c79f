#pragma once
// The summary drafts repository: the structured, source-linked summary of a
// meeting, one `summaries` row per meeting whose `sections` column holds the
// draft as JSON (see summary/draft.hpp for its form): the write of a freshly
// generated draft, the draft read, the checks that cited transcript segments
// still resolve, and the human review of a stored draft (block approve,
// reject, restore and edit, and the approval of the whole summary; in
// summary_draft_review.cpp). Every review operation answers applied (true) or
// refused (false): a refusal writes nothing, records no correction event and
// is logged with its reason code; errors are kept for database failures and
// stored data that cannot be read.
//
// A cited segment resolves when a `transcripts` row with that id belongs to
// the same meeting and workspace and is not soft-deleted, and its meeting is
// in the same workspace and not soft-deleted. No foreign key can guard the ids
// inside the JSON, so they are checked when a draft is written and again when
// anything is approved.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/action_item.hpp"
#include "database/repositories/correction_event.hpp"
#include "records/error.hpp"
#include "records/status.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "records/draft.hpp"

namespace pelko::database::repositories {

// A `summaries` row as get_draft returns it (the interface's smaller record
// is records::SummaryDraft).
struct SummaryDraft {
  std::string id;
  std::string meeting_id;  // the id the caller asked for
  records::SummaryStatus status;
  std::optional<std::string> model;
  std::optional<std::string> template_id;
  std::vector<records::DraftSection> sections;
  // None when nothing was recorded (older rows, the sample meeting); an empty
  // list when a generation recorded that no rule applied.
  std::optional<std::vector<records::AppliedRule>> applied_rules;
  std::optional<std::string> generated_at;  // as stored
  std::optional<std::string> approved_at;   // as stored
  std::optional<std::string> approved_by;
  std::int64_t rev = 1;
};

// The checks of a write that cites transcript segments (a draft, action
// items), with the operation's name in their log lines. Before the write
// transaction: records::meeting_not_found() when the meeting is not active in the
// workspace, records::unresolved_sources() when a cited segment does not resolve.
Result<void> check_before_write(sql::Pool& pool, const AuthContext& ctx, std::string_view operation,
                                          std::string_view meeting_id, const std::set<std::string>& cited);
// The same checks inside the write transaction, after its first write, when
// the write lock makes the answer hold until the commit; a refusal rolls
// `tx` back.
Result<void> recheck_under_write_lock(sql::Transaction& tx, const AuthContext& ctx,
                                                std::string_view operation, std::string_view meeting_id,
                                                const std::set<std::string>& cited);

// A transcript segment a draft may cite, as generation shows it to the model.
struct GroundingSegment {
  std::string id;
  std::string timestamp;
  std::string text;
};

class SummaryDraftRepository {
 public:
  // The meeting's live segments (not soft-deleted, in a live meeting of the
  // workspace) by audio start, in one read: exactly the segments a draft's
  // citations may resolve to.
  static Result<std::vector<GroundingSegment>> grounding_segments(sql::Pool& pool, const AuthContext& ctx,
                                                                            std::string_view meeting_id);

  // The cited ids no statement ever binds more of at once.
  static constexpr std::size_t kSourceBatch = 500;

  // Those of `source_chunk_ids` that resolve, checked in statements of at
  // most kSourceBatch ids. An empty set touches no database.
  static Result<std::set<std::string>> resolvable_source_ids(sql::Pool& pool, const AuthContext& ctx,
                                                                       std::string_view meeting_id,
                                                                       const std::set<std::string>& source_chunk_ids);

  // Succeeds when every id resolves; otherwise records::unresolved_sources() with the
  // number of ids that do not (each distinct id counted once), and a warning.
  static Result<void> validate_source_chunk_ids(sql::Pool& pool, const AuthContext& ctx,
                                                          std::string_view meeting_id,
                                                          const std::set<std::string>& source_chunk_ids);

  // Writes a generated draft and returns the summary id. A generator never
  // stores human review: every block is written "draft" without
  // `original_content` (the number of blocks that arrived otherwise is logged
  // as a warning), and the row's status returns to "draft" with its approval
  // cleared. The meeting's existing row, also a soft-deleted one, is rewritten
  // in place (id and `created_at` kept, `rev` raised, soft delete cleared);
  // otherwise a row is inserted under a new id. `applied_rules` is always
  // stored as an array, "[]" when no rule applied.
  //
  // Refusals, with nothing written: records::meeting_not_found() when the meeting is not
  // active in the workspace; records::unresolved_sources() when cited segments do not
  // resolve; records::payload_error() when the sections or rules cannot be written as JSON.
  // The meeting and every cited segment are checked before the transaction
  // and again inside it after its first write, when the write lock is held,
  // so a deletion in between refuses the write and the previous draft stays
  // as it was. A database failure is a records::database_error().
  static Result<std::string> upsert_draft(sql::Pool& pool, const AuthContext& ctx,
                                                    std::string_view meeting_id,
                                                    std::vector<records::DraftSection> sections,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& template_id,
                                                    const std::vector<records::AppliedRule>& applied_rules);

  // What a generation produced, stored as one: the draft as upsert_draft
  // writes it and the action items as ActionItemRepository::insert_drafts
  // writes them, in ONE transaction, so a refusal or failure leaves the
  // earlier draft and the earlier items both as they were (never a new draft
  // beside old items). The meeting and every segment cited by a block or an
  // item are checked before the transaction and again inside it after its
  // first write. Returns the summary id.
  static Result<std::string> store_generated(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view meeting_id,
                                                       std::vector<records::DraftSection> sections,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& template_id,
                                                       const std::vector<records::AppliedRule>& applied_rules,
                                                       const std::vector<ActionItemDraft>& action_items);

  // The meeting's draft; none without a row or when the row is soft-deleted.
  // records::unknown_status() for a stored status other than "draft" and "approved";
  // records::payload_error() for stored sections or applied rules that cannot be read; a
  // records::database_error() for a column of the wrong type.
  static Result<std::optional<SummaryDraft>> get_draft(sql::Pool& pool, const AuthContext& ctx,
                                                                 std::string_view meeting_id);

  // The segment a gated block write also requires to resolve.
  struct SourceGate {
    std::string meeting_id;
    std::string source_chunk_id;
  };

  // Approves ("approved"), rejects ("rejected", with the user's reason) or
  // restores ("draft") the first block with this id, along
  // records::review_transition; an approval also needs the block's citation
  // to resolve, checked before and again in the gated write. The change is
  // written through write_sections_as_draft with the correction event it
  // records. False, logged with its reason code and with nothing written, for
  // a missing draft or block, an illegal change, an unresolved citation or a
  // lost write gate.
  static Result<bool> set_block_status(sql::Pool& pool, const AuthContext& ctx,
                                                 std::string_view meeting_id, std::string_view block_id,
                                                 records::BlockStatus to, const std::optional<std::string>& reason);

  // Replaces the text of the first block with this id, which must not be
  // rejected; the block becomes "edited" and keeps its first drafted text in
  // `original_content`. The same text, or an empty one, is an edit too.
  static Result<bool> edit_block(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                           std::string_view block_id, std::string_view content);

  // Approves the whole summary when every block that is not rejected is
  // approved and every citation of those blocks resolves, re-checked with the
  // status and rev read in one gated statement. Records no correction event.
  static Result<bool> approve_summary(sql::Pool& pool, const AuthContext& ctx,
                                                std::string_view meeting_id);

  // The guarded write of a block change: the new sections, the summary back
  // to "draft" with its approval cleared, only while `rev` is still
  // `expected_rev` (and the gate's segment resolves); then the event, on the
  // same transaction. False when the gate held no row; a failure of the event
  // rolls the block change back and is the error.
  static Result<bool> write_sections_as_draft(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view summary_id, std::string_view sections,
                                                        std::int64_t expected_rev,
                                                        const std::optional<SourceGate>& source_gate,
                                                        const std::optional<NewCorrectionEvent>& event);
};

}  // namespace pelko::database::repositories
