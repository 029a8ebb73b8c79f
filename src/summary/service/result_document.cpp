/*
 * Produces the markdown-only document of a structured run and decides whether a payload from an
 * editor may be saved. The check encodes the payload to measure it, then accepts either of two
 * shapes, block editor or meeting notes. Nothing is changed or stored here.
 */
#include "summary/service/result_document.hpp"

#include "platform/base/strict_json.hpp"
#include "summary/processor/draft_markdown.hpp"

namespace pelko::summary {
namespace {

using nlohmann::ordered_json;

// The member `key` of `object`, or null when absent.
const ordered_json* member(const ordered_json& object, const char* key) {
  // The returned pointer refers into `object`, so it is valid only while that object lives and is
  // not changed.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A null "markdown" counts as present and not a string, so {"summary_json": [], "markdown": null}
// is refused, while leaving the key out is accepted.
bool block_editor_shape(const ordered_json& payload) {
  const ordered_json* blocks = member(payload, "summary_json");
  const ordered_json* markdown = member(payload, "markdown");
  return blocks && blocks->is_array() && (!markdown || markdown->is_string());
}

bool notes_shape(const ordered_json& payload) {
  const ordered_json* notes = member(payload, "MeetingNotes");
  if (!notes || !notes->is_object()) return false;
  const ordered_json* sections = member(*notes, "sections");
  const ordered_json* name = member(payload, "MeetingName");
  return sections && sections->is_array() && (!name || name->is_string());
}

}  // namespace

ordered_json structured_result_document(const std::vector<records::DraftSection>& sections) {
  ordered_json document = ordered_json::object();
  document["markdown"] = render_draft_markdown(sections);
  return document;
}

std::optional<std::string> validate_summary_payload(const ordered_json& payload) {
  if (!payload.is_object()) return "Summary payload must be a JSON object";
  auto encoded = strict_json::dump(payload);
  if (!encoded) return "Summary payload could not be encoded";
  // The limit itself still passes: 2097152 bytes are accepted, 2097153 are not.
  if (encoded->size() > kSummaryPayloadLimit) return "Summary payload exceeds the local editor limit";
  if (block_editor_shape(payload) || notes_shape(payload)) return std::nullopt;
  return "Summary payload does not match a supported editor schema";
}

}  // namespace pelko::summary
