/*
 * Describes the expected draft to the model as a JSON schema and response format, and turns the
 * answer back into raw structs. Reading runs from clean-up through a depth-limited strict parse to
 * the read_* helpers, which descend from the document to its sections, blocks and items and stop
 * at the first error. Unknown keys are ignored, and an absent key leaves the field's default. The
 * matching functions at the end serve the next step, tying a text to a transcript segment when its
 * cited id cannot be used. No state is kept between calls.
 */
#include "summary/structured/reply_format.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "summary/structured/output_cleanup.hpp"

namespace pelko::summary {
namespace {

using strict_json::Value;

// Replies nested deeper than this are refused.
constexpr std::size_t kMaxReplyDepth = 128;

nlohmann::json string_type() { return {{"type", "string"}}; }
// The schemas below list every property as required, so a value that may be missing is expressed
// as null, not as a left-out key.
nlohmann::json nullable_string_type() { return {{"type", nlohmann::json::array({"string", "null"})}}; }

// Returns std::unexpected, not a Status, so the same helper serves functions with different Result
// types.
std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::InvalidData); }

// The message names only the key, not which section, block or item held it.
std::unexpected<Error> wrong_type(const Value& v, std::string_view expected, std::string_view key) {
  return invalid(fmt::format("invalid type: {}, expected {} at `{}`", strict_json::kind_name(v), expected, key));
}

// A null pointer means the key is absent, which differs from a pointer to a JSON null: read_text
// and read_list accept the first and refuse the second. The pointer leads into `object` and must
// not outlive it.
const Value* member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A plain text: absent reads as empty; null or another type is an error.
Status read_text(const Value& object, std::string_view key, std::string& out) {
  const Value* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrong_type(*v, "a string", key);
  out = v->get<std::string>();
  return {};
}

// An optional text: absent and null read as none.
Status read_optional_text(const Value& object, std::string_view key, std::optional<std::string>& out) {
  const Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrong_type(*v, "a string or null", key);
  out = v->get<std::string>();
  return {};
}

// A list: absent reads as empty; null or another type is an error.
Result<const Value*> read_list(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  // Success with a null pointer stands for an absent list, so callers test the Result first and
  // then the pointer before they loop.
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return wrong_type(*v, "a sequence", key);
  return v;
}

// Runs before any member lookup. A stray element, such as a bare string among the sections,
// therefore fails the whole reading and is not skipped.
Status expect_object(const Value& v, std::string_view what) {
  if (!v.is_object()) return invalid(fmt::format("invalid type: {}, expected struct {}", strict_json::kind_name(v), what));
  return {};
}

Result<RawActionItem> read_action_item(const Value& v) {
  RawActionItem item;
  if (auto s = expect_object(v, "RawActionItem"); !s) return std::unexpected(s.error());
  // The braced list performs all four reads, in order, before the loop looks at any of them; with
  // several bad fields, the first one listed is reported.
  for (auto s : {read_text(v, "text", item.text), read_optional_text(v, "source_chunk_id", item.source_chunk_id),
                 read_optional_text(v, "assignee", item.assignee), read_optional_text(v, "due", item.due)}) {
    if (!s) return std::unexpected(s.error());
  }
  return item;
}

// All or nothing: one malformed element discards the items already read.
Result<std::vector<RawActionItem>> read_action_items(const Value& array) {
  std::vector<RawActionItem> items;
  for (const auto& v : array) {
    auto item = read_action_item(v);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<RawStructured> read_structured(const Value& doc) {
  RawStructured out;
  if (auto s = expect_object(doc, "RawStructured"); !s) return std::unexpected(s.error());
  auto sections = read_list(doc, "sections");
  if (!sections) return std::unexpected(sections.error());
  // An absent list leaves the vector empty, so the reply {} reads successfully as a draft without
  // sections or items.
  if (*sections != nullptr) {
    for (const auto& sv : **sections) {
      if (auto s = expect_object(sv, "RawSection"); !s) return std::unexpected(s.error());
      RawSection section;
      if (auto s = read_text(sv, "title", section.title); !s) return std::unexpected(s.error());
      auto blocks = read_list(sv, "blocks");
      if (!blocks) return std::unexpected(blocks.error());
      if (*blocks != nullptr) {
        for (const auto& bv : **blocks) {
          if (auto s = expect_object(bv, "RawBlock"); !s) return std::unexpected(s.error());
          RawBlock block;
          // Any string passes as a type here; mapping it to a known block type is left to
          // validation.
          for (auto s : {read_optional_text(bv, "type", block.type), read_text(bv, "content", block.content),
                         read_optional_text(bv, "source_chunk_id", block.source_chunk_id)}) {
            if (!s) return std::unexpected(s.error());
          }
          section.blocks.push_back(std::move(block));
        }
      }
      out.sections.push_back(std::move(section));
    }
  }
  auto items = read_list(doc, "action_items");
  if (!items) return std::unexpected(items.error());
  if (*items != nullptr) {
    auto read = read_action_items(**items);
    if (!read) return std::unexpected(read.error());
    out.action_items = std::move(*read);
  }
  return out;
}

// The parsed document dies on return, which is fine because the readers copy each string out of
// it.
Result<RawStructured> read_structured_text(std::string_view text) {
  auto doc = strict_json::parse(text, {.max_depth = kMaxReplyDepth});
  if (!doc) return std::unexpected(doc.error());
  return read_structured(*doc);
}

// The first balanced run from the first `open` to its `close`, skipping
// strings (with their escapes); nothing when it never closes.
std::optional<std::string_view> extract_balanced(std::string_view text, char open, char close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Going byte by byte is sound in UTF-8, since quotes, backslashes and brackets never occur
  // inside a multi-byte character. The scan starts on `open`, so depth is 1 before a `close` can
  // be met. In {"a":"}"} x the brace at index 6 lies in a string and is passed over; the one at
  // index 8 brings depth to 0, giving a slice of 9 bytes.
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// Each object forbids extra properties and requires all of its own, as strict schema mode demands.
// The schema is tighter than the reader, which tolerates missing keys, because a model may answer
// without the schema being enforced.
nlohmann::json build_draft_schema(const Template& tmpl) {
  nlohmann::json titles = nlohmann::json::array();
  for (const auto& s : tmpl.sections) titles.push_back(s.title);
  const nlohmann::json block = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"type", "content", "source_chunk_id"}},
      {"properties",
       {{"type", {{"type", "string"}, {"enum", {"text", "bullet", "heading1", "heading2"}}}},
        {"content", string_type()},
        {"source_chunk_id", string_type()}}},
  };
  const nlohmann::json section = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"title", "blocks"}},
      {"properties",
       {{"title", {{"type", "string"}, {"enum", titles}}}, {"blocks", {{"type", "array"}, {"items", block}}}}},
  };
  const nlohmann::json action_item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"text", "assignee", "due", "source_chunk_id"}},
      {"properties",
       {{"text", string_type()},
        {"assignee", nullable_string_type()},
        {"due", nullable_string_type()},
        {"source_chunk_id", string_type()}}},
  };
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"sections", "action_items"}},
      {"properties",
       {{"sections", {{"type", "array"}, {"items", section}}}, {"action_items", {{"type", "array"}, {"items", action_item}}}}},
  };
}

// The replace handler matters: with the default one, dump throws on ill-formed UTF-8, which a
// section title could carry into the schema.
std::string draft_schema_text(const nlohmann::json& schema) {
  // nlohmann::json keeps object members in byte order of their keys.
  return schema.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json build_schema_response_format(const nlohmann::json& schema) {
  return {{"type", "json_schema"}, {"json_schema", {{"name", "meeting_notes_draft"}, {"strict", true}, {"schema", schema}}}};
}

// Carries no schema, so it asks for a JSON object of any shape; whether the shape fits shows only
// in parse_structured_reply.
nlohmann::json build_json_object_response_format() { return {{"type", "json_object"}}; }

// Tries the cleaned text as a whole first, then only its first balanced object. For a reply like
// "Here it is: {...} Done." the first attempt fails on the prose and the second reads the braces.
Result<RawStructured> parse_structured_reply(std::string_view reply) {
  const std::string cleaned = clean_llm_output(reply, {"json"});
  auto whole = read_structured_text(cleaned);
  if (whole) return whole;
  auto shape = [](const Error& e) {
    return invalid(fmt::format("not a valid JSON object of the required shape: {}", e.long_form()));
  };
  const auto object = extract_json_object(cleaned);
  // Without a closed object, as in a reply cut off midway, the error of the first attempt is the
  // one reported; otherwise the error of the second attempt is.
  if (!object) return shape(whole.error());
  auto inner = read_structured_text(*object);
  if (!inner) return shape(inner.error());
  return inner;
}

Result<std::vector<RawActionItem>> parse_raw_action_items(std::string_view text) {
  auto doc = strict_json::parse(text, {.max_depth = kMaxReplyDepth});
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return invalid(fmt::format("invalid type: {}, expected a sequence", strict_json::kind_name(*doc)));
  return read_action_items(*doc);
}

std::optional<std::string_view> extract_json_object(std::string_view text) { return extract_balanced(text, '{', '}'); }

std::optional<std::string_view> extract_json_array(std::string_view text) { return extract_balanced(text, '[', ']'); }

// Lower-casing comes first because it can change the byte length; every later offset refers to
// `lower`. "  Ship\t\nIt " becomes "ship it".
std::string normalize_for_match(std::string_view text) {
  const std::string lower = common::to_lower(text);
  const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
  const std::size_t length = lower.size();
  std::string out;
  out.reserve(length);
  bool pending_blank = false;
  for (std::size_t i = 0; i < length;) {
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // White space is only remembered here and written once a further character follows, so
      // leading and trailing runs leave nothing behind.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    // Copies the original bytes of the character. Ill-formed input gives a negative `c`, is not
    // taken for white space and passes through unchanged.
    out.append(lower, at, i - at);
  }
  return out;
}

std::optional<std::string> trim_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SourceResolution resolve_source_chunk(const std::optional<std::string>& cited, std::string_view content,
                                      const std::set<std::string, std::less<>>& valid_ids,
                                      const std::vector<PromptSegment>& segments) {
  // A known id is accepted without comparing the content to that segment's text. The comparison is
  // exact, so an id with added blanks falls through to matching.
  if (cited && !valid_ids.empty() && valid_ids.contains(*cited)) return {SourceResolution::Kind::Exact, *cited};
  const std::string c = normalize_for_match(content);
  if (c.empty()) return {};
  const PromptSegment* match = nullptr;
  for (const auto& segment : segments) {
    const std::string s = normalize_for_match(segment.text);
    // An empty string is found in every text, so a blank segment would match any content.
    if (s.empty()) continue;
    // With content "ship Friday" and a segment "We  ship friday." the normalised segment contains
    // the content, and its id is used if no other segment matches.
    if (s.find(c) != std::string::npos || c.find(s) != std::string::npos) {
      // A second match makes the source ambiguous, so the search gives up and does not favour the
      // earlier segment.
      if (match != nullptr) return {};
      match = &segment;
    }
  }
  if (match == nullptr) return {};
  return {SourceResolution::Kind::Repaired, match->id};
}

}  // namespace pelko::summary
