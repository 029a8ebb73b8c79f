#pragma once
// The correction events repository: the append-only log of human review
// actions on generated content (an edit, rejection, approval or restoration
// of a summary block or an action item), keeping the drafted text beside the
// human's result so that rules can be mined from it. Events are only inserted
// and read; they disappear only with their meeting. Every statement is scoped
// to the caller's workspace.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "records/status.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

// What a correction acts on: a block inside a summary's sections (the subject
// id is the block id) or an action item (the subject id is its row id).
class CorrectionSubjectKind {
 public:
  enum Value { SummaryBlock, ActionItem };
  static constexpr std::array<std::string_view, 2> kTokens{"summary_block", "action_item"};

  constexpr CorrectionSubjectKind(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  // Exact match; any other text is records::unknown_correction_token() carrying it.
  static Result<CorrectionSubjectKind> from_token(std::string_view token);
  constexpr std::string_view token() const { return kTokens[value_]; }
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const CorrectionSubjectKind&) const = default;

 private:
  Value value_;
};

// What the human did.
class CorrectionAction {
 public:
  enum Value { Edit, Reject, Approve, Restore };
  static constexpr std::array<std::string_view, 4> kTokens{"edit", "reject", "approve", "restore"};

  constexpr CorrectionAction(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  static Result<CorrectionAction> from_token(std::string_view token);
  // The action a review status change records: draft is a restore, approved
  // an approval, edited an edit, rejected a rejection.
  static CorrectionAction for_review(records::BlockStatus to);
  constexpr std::string_view token() const { return kTokens[value_]; }
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const CorrectionAction&) const = default;

 private:
  Value value_;
};

// An event to append; the texts are the caller's.
struct NewCorrectionEvent {
  std::optional<std::string_view> original_text;  // the generated text at the moment of the action
  std::optional<std::string_view> final_text;     // the human's text; none where the action made none
  std::optional<std::string_view> reason;         // the user's rationale of a rejection
  std::optional<std::string_view> block_type;
  std::optional<std::string_view> section_title;
  std::optional<std::string_view> template_id;
  std::optional<std::string_view> model;
  std::optional<std::string_view> source_chunk_id;
  std::string_view meeting_id;
  std::string_view subject_id;
  CorrectionAction action = CorrectionAction::Edit;
  CorrectionSubjectKind subject_kind = CorrectionSubjectKind::SummaryBlock;
};

struct CorrectionEvent {
  std::string id;
  std::string meeting_id;
  CorrectionSubjectKind subject_kind = CorrectionSubjectKind::SummaryBlock;
  std::string subject_id;
  CorrectionAction action = CorrectionAction::Edit;
  std::optional<std::string> original_text;
  std::optional<std::string> final_text;
  std::optional<std::string> reason;
  std::optional<std::string> block_type;
  std::optional<std::string> section_title;
  std::optional<std::string> template_id;
  std::optional<std::string> model;
  std::string created_at;  // as stored

  bool operator==(const CorrectionEvent&) const = default;
};

// The form in which the events behind a rule reach the interface:
// {"id","meeting_id","action","original_text","final_text","reason","created_at"},
// absent texts as null.
struct CorrectionEvidenceItem {
  std::string id;
  std::string meeting_id;
  std::string action;
  std::optional<std::string> original_text;
  std::optional<std::string> final_text;
  std::optional<std::string> reason;
  std::string created_at;

  static CorrectionEvidenceItem from_event(const CorrectionEvent& event);
  bool operator==(const CorrectionEvidenceItem&) const = default;
};

nlohmann::ordered_json to_json(const CorrectionEvidenceItem& item);

class CorrectionEventRepository {
 public:
  // The most ids one statement of list_by_ids binds.
  static constexpr std::size_t kIdBatch = 500;

  // Inserts the event on `conn`, the connection of the caller's open
  // transaction, after the caller's own gated write succeeded: the event
  // commits or vanishes with the change it records. The caller decides
  // whether learning is enabled. Returns the new event's id.
  static Result<std::string> append(sql::Connection& conn, const AuthContext& ctx,
                                              const NewCorrectionEvent& event);

  // Commits `tx` after appending `event` when there is one. A failed append
  // returns before the commit, so the dropped transaction rolls the recorded
  // change back with it.
  static Result<void> commit_with(sql::Transaction& tx, const AuthContext& ctx,
                                            const std::optional<NewCorrectionEvent>& event);

  // The newest `limit` events, newest first; a limit below 1 gives none.
  static Result<std::vector<CorrectionEvent>> list_recent(sql::Pool& pool, const AuthContext& ctx,
                                                                    std::int64_t limit);

  // The events with these ids, read in chunks of at most kIdBatch ids in the
  // given order, each chunk sorted by creation. Ids matching no event of the
  // workspace (a deleted meeting's, say) contribute nothing; a repeated id
  // yields its event once per chunk that holds it.
  static Result<std::vector<CorrectionEvent>> list_by_ids(sql::Pool& pool, const AuthContext& ctx,
                                                                    const std::vector<std::string>& ids);

  static Result<std::int64_t> count(sql::Pool& pool, const AuthContext& ctx);
};

}  // namespace pelko::database::repositories
