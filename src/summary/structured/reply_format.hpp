#pragma once
// The structured reply: one JSON object of sections (each a list of typed
// blocks) and action items, every block and item citing a transcript
// segment by id. This module describes it to the model (the draft schema and
// the response format), reads what the model wrote (leniently: fences, prose
// around the object, missing keys), and validates it into a draft with the
// template's sections, fresh ids and checked citations. Pure functions.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/base/strict_json.hpp"
#include "summary/structured/segments.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {

using templates::Template;

// The JSON schema "meeting_notes_draft" of a template's reply: section
// titles limited to the template's, in its order.
nlohmann::json build_draft_schema(const Template& tmpl);
// The schema as the system prompt shows it: two-blank indentation, members in
// byte order of their keys.
std::string draft_schema_text(const nlohmann::json& schema);
// {"type":"json_schema","json_schema":{"name":"meeting_notes_draft","strict":true,"schema":…}}
nlohmann::json build_schema_response_format(const nlohmann::json& schema);
// {"type":"json_object"}
nlohmann::json build_json_object_response_format();

// What a reply is read into; every field has a value when its key is absent.
struct RawBlock {
  std::optional<std::string> type;
  std::string content;
  std::optional<std::string> source_chunk_id;
};
struct RawSection {
  std::string title;
  std::vector<RawBlock> blocks;
};
struct RawActionItem {
  std::string text;
  std::optional<std::string> source_chunk_id;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
};
struct RawStructured {
  std::vector<RawSection> sections;
  std::vector<RawActionItem> action_items;
};

// Reads a reply: cleaned (reasoning blocks, one "json" fence), read whole,
// else through its first balanced object. Error: "not a valid JSON object of
// the required shape: {what is wrong}".
Result<RawStructured> parse_structured_reply(std::string_view reply);

// Reads a JSON text that must be one array of action items (only blanks,
// tabs, line feeds and carriage returns after it).
Result<std::vector<RawActionItem>> parse_raw_action_items(std::string_view text);

// The first balanced JSON object in `text` (strings and their escapes
// respected; brackets not counted), or nothing when the first "{" never
// closes. The slice points into `text`.
std::optional<std::string_view> extract_json_object(std::string_view text);
// The same for the first JSON array: square brackets counted, braces not.
std::optional<std::string_view> extract_json_array(std::string_view text);

// Full Unicode lower case, runs of white space made one blank, no white
// space at either end.
std::string normalize_for_match(std::string_view text);
// Trimmed of Unicode white space; absent when absent or empty after trimming.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);

struct SourceResolution {
  enum class Kind { Exact, Repaired, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string id;  // the cited id (exact) or the matching segment's (repaired)
};

// A cited id that is one of the shown segments stands; otherwise the one
// segment whose normalised text contains, or is contained in, the normalised
// content is taken; none or several: unresolved.
SourceResolution resolve_source_chunk(const std::optional<std::string>& cited, std::string_view content,
                                      const std::set<std::string, std::less<>>& valid_ids,
                                      const std::vector<PromptSegment>& segments);

}  // namespace pelko::summary
