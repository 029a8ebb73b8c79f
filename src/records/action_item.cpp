/*
 * Turns action items into JSON and carries edits of one optional text field. A patch arrives as a
 * tagged object; from_json() checks it step by step and returns the first problem as an error, and
 * apply() then computes the new field from the current one without changing either.
 */
#include "records/action_item.hpp"

#include "platform/base/json_optional.hpp"

namespace pelko::records {

nlohmann::ordered_json to_json(const DraftActionItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["text"] = item.text;
  // The key is added only when there is a value, so a reader tells absence by the missing key, not
  // by null.
  if (item.assignee) j["assignee"] = *item.assignee;
  if (item.due) j["due"] = *item.due;
  j["status"] = item.status.token();
  j["source_chunk_id"] = item.source_chunk_id;
  return j;
}

nlohmann::ordered_json to_json(const OpenActionItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["meeting_id"] = item.meeting_id;
  j["meeting_title"] = item.meeting_title;
  j["text"] = item.text;
  // The optional itself is assigned, so the key stays in the output, as null when there is no
  // value.
  j["assignee"] = item.assignee;
  j["due"] = item.due;
  j["status"] = item.status.token();
  j["source_chunk_id"] = item.source_chunk_id;
  return j;
}

std::optional<std::string> FieldPatch::apply(const std::optional<std::string>& current) const {
  switch (op) {
    case Op::Keep: return current;
    case Op::Clear: return std::nullopt;
    case Op::Set: return value;
  }
  // Reached only if op holds a value outside the enum; the field is then left as it is.
  return current;
}

Result<FieldPatch> FieldPatch::from_json(const nlohmann::ordered_json& value) {
  auto refuse = [](std::string message) {
    return std::unexpected(Error(std::move(message), ErrorKind::InvalidData));
  };
  if (!value.is_object()) return refuse("a field patch must be an object with an \"op\"");
  auto op = value.find("op");
  if (op == value.end() || !op->is_string()) return refuse("a field patch needs \"op\" as a string");
  const auto& token = op->get_ref<const std::string&>();
  if (token == "keep") return keep();
  if (token == "clear") return clear();
  if (token == "set") {
    auto v = value.find("value");
    if (v == value.end()) return refuse("missing field `value`, expected struct variant FieldPatch::Set");
    if (!v->is_string()) {
      return refuse(std::string("invalid type: ") + v->type_name() +
                    " for `value`, expected a string in struct variant FieldPatch::Set");
    }
    // An empty string is accepted: apply() then yields a present but empty field, unlike Clear,
    // which yields none.
    return set(v->get<std::string>());
  }
  return refuse("a field patch \"op\" must be \"keep\", \"clear\" or \"set\"");
}

nlohmann::ordered_json to_json(const FieldPatch& patch) {
  nlohmann::ordered_json j;
  switch (patch.op) {
    case FieldPatch::Op::Keep: j["op"] = "keep"; break;
    case FieldPatch::Op::Clear: j["op"] = "clear"; break;
    case FieldPatch::Op::Set:
      j["op"] = "set";
      j["value"] = patch.value;
      break;
  }
  return j;
}

}  // namespace pelko::records
