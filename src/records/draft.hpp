#pragma once
// The structured draft of a meeting's summary: an ordered list of sections,
// each an ordered list of typed blocks. Every block cites the transcript
// segment it rests on and carries its own review status. One draft is stored
// per meeting (the `summaries` row); the generator writes it, the user reviews
// it block by block, and only an explicit human approval makes it "approved".
//
// The stored JSON of the sections is compact, with the keys of every object in
// the order of the members below. Reading takes the whole document or nothing:
// a missing required key, a wrong type, or a token outside its list (tokens are
// case-sensitive: "Heading1" and "Approved" are not tokens) makes the draft
// unreadable with payload_error(); nothing is repaired, skipped or defaulted
// beyond a missing `status` (read as "draft") and a missing or null
// `original_content` (read as none). Keys that are not listed are ignored on
// input and not written back.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.hpp"
#include "records/status.hpp"
#include "records/rule.hpp"

namespace pelko::records {

// The kind of a block.
class BlockType {
 public:
  enum Value { Text, Bullet, Heading1, Heading2 };
  static constexpr std::array<std::string_view, 4> kTokens{"text", "bullet", "heading1", "heading2"};

  constexpr BlockType(Value v = Text) : value_(v) {}  // NOLINT(google-explicit-constructor)
  // Exact, case-sensitive match; none for any other text.
  static std::optional<BlockType> from_token(std::string_view token);
  constexpr std::string_view token() const { return kTokens[value_]; }
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const BlockType&) const = default;

 private:
  Value value_;
};

struct DraftBlock {
  // Unique within a draft (generation gives every block a fresh UUID); an
  // operation addressing a block takes the first with the id, scanning the
  // sections in order and the blocks of each section in order.
  std::string id;
  BlockType type;
  // The current text: the model's, or the human's once the block was edited.
  std::string content;
  // The cited `transcripts.id` of the same meeting and workspace. No foreign
  // key guards it; the repositories check that it resolves.
  std::string source_chunk_id;
  BlockStatus status = BlockStatus::Draft;
  // The model's text of a block a human edited: set by the first edit, kept
  // by every later one; absent on a block no human has edited.
  std::optional<std::string> original_content;

  bool operator==(const DraftBlock&) const = default;
};

struct DraftSection {
  std::string title;
  std::vector<DraftBlock> blocks;  // may be empty

  bool operator==(const DraftSection&) const = default;
};

// A draft as the interface receives it: {"meeting_id","status","sections"}.
struct SummaryDraft {
  std::string meeting_id;
  SummaryStatus status = SummaryStatus::Draft;
  std::vector<DraftSection> sections;

  bool operator==(const SummaryDraft&) const = default;
};

// The first block with this id, scanning sections and blocks in order; null
// when there is none.
DraftBlock* find_block(std::vector<DraftSection>& sections, std::string_view block_id);
const DraftBlock* find_block(const std::vector<DraftSection>& sections, std::string_view block_id);

nlohmann::ordered_json to_json(const DraftBlock& block);
nlohmann::ordered_json to_json(const DraftSection& section);
nlohmann::ordered_json to_json(const AppliedRule& rule);
nlohmann::ordered_json to_json(const SummaryDraft& draft);
nlohmann::ordered_json sections_to_json(const std::vector<DraftSection>& sections);

// The stored text forms, compact. Text that is not valid UTF-8 cannot be
// written: payload_error().
Result<std::string> write_sections(const std::vector<DraftSection>& sections);
Result<std::string> write_applied_rules(const std::vector<AppliedRule>& rules);

// Reading the stored text: exactly one JSON value (white space around it
// allowed, nothing else after it), no key given twice in any object, nesting
// no deeper than kMaxDepth levels; then the shape above. Any failure is a
// payload_error().
inline constexpr std::size_t kMaxDepth = 128;
Result<std::vector<DraftSection>> read_sections(std::string_view text);
Result<std::vector<AppliedRule>> read_applied_rules(std::string_view text);

// The same from an already parsed document.
Result<std::vector<DraftSection>> sections_from_json(const nlohmann::ordered_json& document);
Result<std::vector<AppliedRule>> applied_rules_from_json(const nlohmann::ordered_json& document);

// The review status changes that approve, reject and restore perform. An edit
// is not a status change of this table (see edit_allowed).
enum class Transition {
  Refused,
  Allowed,
  // Allowed only while the block's (or item's) cited segment resolves.
  AllowedIfCitationResolves,
};
//   from \ to  draft    approved        edited   rejected
//   draft      refused  if it resolves  allowed  allowed
//   approved   refused  refused         allowed  allowed
//   edited     refused  if it resolves  refused  allowed
//   rejected   allowed  refused         refused  refused
Transition review_transition(BlockStatus from, BlockStatus to);
// An edit works on draft, approved and edited blocks (an edited block can be
// edited again) and always leaves the block "edited"; a rejected block must
// be restored first.
bool edit_allowed(BlockStatus from);

}  // namespace pelko::records
