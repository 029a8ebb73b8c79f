#pragma once
// Action items as the generation yields them and as the interface receives
// them, and the patch form of an edit of one optional text field.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "records/status.hpp"
#include "platform/base/result.hpp"

namespace pelko::records {

// One action item of a draft: {"id","text","assignee","due","status",
// "source_chunk_id"}, with `assignee` and `due` left out when absent. Built
// from an `action_items` row, the row's meeting, position, original text and
// revision stay behind.
struct DraftActionItem {
  std::string id;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  records::BlockStatus status = records::BlockStatus::Draft;
  std::string source_chunk_id;

  bool operator==(const DraftActionItem&) const = default;
};

// One entry of the open action items list: every key always present,
// `assignee` and `due` null when absent.
struct OpenActionItem {
  std::string id;
  std::string meeting_id;
  std::string meeting_title;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  records::BlockStatus status = records::BlockStatus::Draft;
  std::string source_chunk_id;

  bool operator==(const OpenActionItem&) const = default;
};

nlohmann::ordered_json to_json(const DraftActionItem& item);
nlohmann::ordered_json to_json(const OpenActionItem& item);

// The edit of one optional text field: {"op":"keep"}, {"op":"clear"} or
// {"op":"set","value":"..."}.
struct FieldPatch {
  enum class Op { Keep, Clear, Set };
  Op op = Op::Keep;
  std::string value;  // the new text of Set

  static FieldPatch keep() { return {}; }
  static FieldPatch clear() { return {Op::Clear, {}}; }
  static FieldPatch set(std::string v) { return {Op::Set, std::move(v)}; }

  // The field after the patch.
  std::optional<std::string> apply(const std::optional<std::string>& current) const;

  // Reads the tagged object. The `op` tokens are exact lower-case words;
  // "set" needs a string `value` (null, a number or no value are refused);
  // anything else is refused with an InvalidData error naming the problem.
  static Result<FieldPatch> from_json(const nlohmann::ordered_json& value);

  bool operator==(const FieldPatch&) const = default;
};

nlohmann::ordered_json to_json(const FieldPatch& patch);

}  // namespace pelko::records
