/*
 * Converts drafts and applied rules between their records and JSON text, and decides which review
 * changes a block may go through. Reading runs from text through parse() to a JSON document, then
 * down through sections and blocks, with a Path passed along so that an error names its place; the
 * first error ends the whole read. Writing builds the JSON value first and dumps it to text at the
 * end. The review functions only judge a status and change nothing.
 */
#include "records/draft.hpp"

#include <fmt/format.h>

#include "platform/base/strict_json.hpp"

namespace pelko::records {

namespace {

using Json = nlohmann::ordered_json;

// Where in the document a value sits, for the reader's messages:
// "sections[2].blocks[0].type".
struct Path {
  std::string text;
  // Each step returns a new Path, so a loop can extend the same base again and again: "sections"
  // becomes "sections[2]", then "sections[2].blocks".
  Path key(std::string_view k) const { return {fmt::format("{}.{}", text, k)}; }
  Path index(std::size_t i) const { return {fmt::format("{}[{}]", text, i)}; }
};

Error wrong(const Path& at, std::string_view what) {
  return payload_error(fmt::format("{}: {}", at.text, what));
}

// Words the found type for the "expected ..., found ..." messages; the three number kinds read the
// same, so 3 and 3.5 are both "a number".
std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return "not JSON";
}

// A missing key is reported at the object, a wrong type at the key itself: sections[0] is named
// when "title" is absent, sections[0].title when it is null.
Result<std::string> required_string(const Json& object, std::string_view key, const Path& at) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(wrong(at, fmt::format("missing key \"{}\"", key)));
  if (!it->is_string()) {
    return std::unexpected(wrong(at.key(key), fmt::format("expected a string, found {}", type_name(*it))));
  }
  return it->get<std::string>();
}

// The fields are read in a fixed order, so a block with several faults reports the first one met:
// id, type, content, source_chunk_id, status, original_content.
Result<DraftBlock> read_block(const Json& v, const Path& at) {
  if (!v.is_object()) return std::unexpected(wrong(at, fmt::format("expected an object, found {}", type_name(v))));
  DraftBlock block;
  auto id = required_string(v, "id", at);
  if (!id) return std::unexpected(std::move(id.error()));
  block.id = std::move(*id);

  auto type = required_string(v, "type", at);
  if (!type) return std::unexpected(std::move(type.error()));
  auto type_token = BlockType::from_token(*type);
  if (!type_token) return std::unexpected(wrong(at.key("type"), fmt::format("unknown block type \"{}\"", *type)));
  block.type = *type_token;

  auto content = required_string(v, "content", at);
  if (!content) return std::unexpected(std::move(content.error()));
  block.content = std::move(*content);

  auto source = required_string(v, "source_chunk_id", at);
  if (!source) return std::unexpected(std::move(source.error()));
  block.source_chunk_id = std::move(*source);

  // Only a missing status keeps the Draft default. A null one counts as present, goes through
  // required_string() and is refused, while a null original_content below is taken as none.
  if (v.contains("status")) {
    auto status = required_string(v, "status", at);
    if (!status) return std::unexpected(std::move(status.error()));
    auto token = BlockStatus::from_token(*status);
    if (!token) return std::unexpected(wrong(at.key("status"), fmt::format("unknown block status \"{}\"", *status)));
    block.status = *token;
  }

  if (auto it = v.find("original_content"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(
          wrong(at.key("original_content"), fmt::format("expected a string or null, found {}", type_name(*it))));
    }
    block.original_content = it->get<std::string>();
  }
  return block;
}

Result<DraftSection> read_section(const Json& v, const Path& at) {
  if (!v.is_object()) return std::unexpected(wrong(at, fmt::format("expected an object, found {}", type_name(v))));
  DraftSection section;
  auto title = required_string(v, "title", at);
  if (!title) return std::unexpected(std::move(title.error()));
  section.title = std::move(*title);

  auto blocks = v.find("blocks");
  if (blocks == v.end()) return std::unexpected(wrong(at, "missing key \"blocks\""));
  const Path blocks_at = at.key("blocks");
  if (!blocks->is_array()) {
    return std::unexpected(wrong(blocks_at, fmt::format("expected an array, found {}", type_name(*blocks))));
  }
  section.blocks.reserve(blocks->size());
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    auto block = read_block((*blocks)[i], blocks_at.index(i));
    if (!block) return std::unexpected(std::move(block.error()));
    section.blocks.push_back(std::move(*block));
  }
  return section;
}

// Rewraps a failed write as payload_error(), so callers meet the same error form as when reading.
Result<std::string> dump(const nlohmann::ordered_json& value) {
  auto text = strict_json::dump(value);
  if (!text) return std::unexpected(payload_error(text.error().message()));
  return std::move(*text);
}

// One JSON value and nothing after it, no key given twice, nested at most
// kMaxDepth levels: a stored document that breaks any of these is unreadable.
Result<Json> parse(std::string_view text) {
  auto document = strict_json::parse(text, {.max_depth = kMaxDepth});
  if (!document) return std::unexpected(payload_error(document.error().message()));
  return std::move(*document);
}

}  // namespace

std::optional<BlockType> BlockType::from_token(std::string_view token) {
  for (std::size_t i = 0; i < kTokens.size(); ++i) {
    // The index in kTokens is the enum value: "heading1" sits at 2, which is Heading1. token()
    // relies on the same pairing, so the two lists must keep the same order.
    if (kTokens[i] == token) return BlockType(static_cast<Value>(i));
  }
  return std::nullopt;
}

// The pointer leads into the caller's vectors, so adding or removing sections or blocks can
// invalidate it.
DraftBlock* find_block(std::vector<DraftSection>& sections, std::string_view block_id) {
  for (auto& section : sections) {
    for (auto& block : section.blocks) {
      if (block.id == block_id) return &block;
    }
  }
  return nullptr;
}

const DraftBlock* find_block(const std::vector<DraftSection>& sections, std::string_view block_id) {
  // The cast only lets both overloads share one scan: the other overload writes nothing, and the
  // result is const again on return.
  return find_block(const_cast<std::vector<DraftSection>&>(sections), block_id);
}

nlohmann::ordered_json to_json(const DraftBlock& block) {
  nlohmann::ordered_json j;
  j["id"] = block.id;
  j["type"] = block.type.token();
  j["content"] = block.content;
  j["source_chunk_id"] = block.source_chunk_id;
  // Written in every case, so a block that was read without a status gains "draft" on the next
  // write.
  j["status"] = block.status.token();
  if (block.original_content) j["original_content"] = *block.original_content;
  return j;
}

nlohmann::ordered_json to_json(const DraftSection& section) {
  nlohmann::ordered_json j;
  j["title"] = section.title;
  // Created up front: without it a section with no blocks would have no "blocks" key, which
  // read_section() refuses.
  j["blocks"] = nlohmann::ordered_json::array();
  for (const auto& block : section.blocks) j["blocks"].push_back(to_json(block));
  return j;
}

nlohmann::ordered_json to_json(const AppliedRule& rule) {
  nlohmann::ordered_json j;
  j["rule_id"] = rule.rule_id;
  j["rule_text"] = rule.rule_text;
  j["scope"] = rule.scope;
  return j;
}

nlohmann::ordered_json sections_to_json(const std::vector<DraftSection>& sections) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& section : sections) j.push_back(to_json(section));
  return j;
}

nlohmann::ordered_json to_json(const SummaryDraft& draft) {
  nlohmann::ordered_json j;
  j["meeting_id"] = draft.meeting_id;
  j["status"] = draft.status.token();
  j["sections"] = sections_to_json(draft.sections);
  return j;
}

Result<std::string> write_sections(const std::vector<DraftSection>& sections) {
  return dump(sections_to_json(sections));
}

Result<std::string> write_applied_rules(const std::vector<AppliedRule>& rules) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& rule : rules) j.push_back(to_json(rule));
  return dump(j);
}

Result<std::vector<DraftSection>> sections_from_json(const Json& document) {
  // The root of the paths in the messages; the document itself is the array, with no enclosing
  // "sections" key.
  const Path at{"sections"};
  if (!document.is_array()) {
    return std::unexpected(wrong(at, fmt::format("expected an array, found {}", type_name(document))));
  }
  std::vector<DraftSection> sections;
  sections.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    auto section = read_section(document[i], at.index(i));
    if (!section) return std::unexpected(std::move(section.error()));
    sections.push_back(std::move(*section));
  }
  return sections;
}

Result<std::vector<AppliedRule>> applied_rules_from_json(const Json& document) {
  const Path at{"applied_rules"};
  if (!document.is_array()) {
    return std::unexpected(wrong(at, fmt::format("expected an array, found {}", type_name(document))));
  }
  std::vector<AppliedRule> rules;
  rules.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& v = document[i];
    const Path here = at.index(i);
    if (!v.is_object()) {
      return std::unexpected(wrong(here, fmt::format("expected an object, found {}", type_name(v))));
    }
    AppliedRule rule;
    // The first pair is spelled out to fix the element type for the braces after it. Each pointer
    // targets a member of this rule, so one loop body reads, checks and fills all three.
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"rule_id", &rule.rule_id},
                            {"rule_text", &rule.rule_text},
                            {"scope", &rule.scope}}) {
      auto value = required_string(v, key, here);
      if (!value) return std::unexpected(std::move(value.error()));
      *out = std::move(*value);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Only gives the verdict: for AllowedIfCitationResolves the caller has to look up the cited
// segment itself. A rejected block reaches approved in two steps, first back to draft, then from
// draft if the citation resolves. Staying in the same status is refused for all four.
Transition review_transition(BlockStatus from, BlockStatus to) {
  using S = BlockStatus;
  switch (from.value()) {
    case S::Draft:
      if (to == S::Approved) return Transition::AllowedIfCitationResolves;
      return to == S::Edited || to == S::Rejected ? Transition::Allowed : Transition::Refused;
    case S::Approved: return to == S::Edited || to == S::Rejected ? Transition::Allowed : Transition::Refused;
    case S::Edited:
      if (to == S::Approved) return Transition::AllowedIfCitationResolves;
      return to == S::Rejected ? Transition::Allowed : Transition::Refused;
    case S::Rejected: return to == S::Draft ? Transition::Allowed : Transition::Refused;
  }
  return Transition::Refused;
}

// Kept apart from the table because the answers differ: edited to edited is refused there as a
// status change, but editing an edited block passes here.
bool edit_allowed(BlockStatus from) { return from != BlockStatus::Rejected; }

Result<std::vector<DraftSection>> read_sections(std::string_view text) {
  // This step enforces the JSON rules, the next one the shape; the text "[]" passes both and gives
  // an empty list of sections.
  auto document = parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return sections_from_json(*document);
}

Result<std::vector<AppliedRule>> read_applied_rules(std::string_view text) {
  auto document = parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return applied_rules_from_json(*document);
}

}  // namespace pelko::records
