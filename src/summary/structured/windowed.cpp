/*
 * Reads one window's Markdown reply in two independent passes. The first walks the lines, lets
 * headings choose the current section and appends the other lines to it as blocks, passing over
 * the action-item block; the second finds that block and reads its JSON. Both clean the reply
 * themselves and give every result a fresh id and the window's anchor as its source. The section
 * list belongs to the caller and is added to, so parsing the same reply twice would duplicate its
 * blocks.
 */
#include "summary/structured/windowed.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base/uuid.hpp"
#include "common/text.hpp"
#include "summary/structured/output_cleanup.hpp"
#include "summary/structured/reply_format.hpp"
#include "summary/structured/validation.hpp"

namespace pelko::summary {
namespace {

std::string_view trim_trailing_colons(std::string_view s) {
  while (s.ends_with(':')) s.remove_suffix(1);
  return s;
}

// The heading key of a line, or nothing when the line is content.
std::optional<std::string> heading_key(std::string_view line) {
  // The number of # signs does not matter, and no blank is needed after them: "## Decisions:" and
  // "#decisions" both give "decisions". A line of # signs alone gives an empty key, which still
  // counts as a heading.
  if (line.starts_with('#')) {
    while (line.starts_with('#')) line.remove_prefix(1);
    return section_key(trim_trailing_colons(common::trim_white_space(line)));
  }
  // A length above 3 keeps the opening and closing asterisks from overlapping, as they would in
  // "***". The whole line must be bold: "**Note** call back" is content.
  if (line.size() > 3 && line.starts_with("**") && line.ends_with("**")) {
    const std::string_view inside = common::trim_white_space(line.substr(2, line.size() - 4));
    if (!inside.empty()) return section_key(trim_trailing_colons(inside));
  }
  return std::nullopt;
}

struct Content {
  records::BlockType type;
  std::string_view text;  // empty: a bullet without content, skipped
};

// A marker counts only with a blank after it, so "-5 degrees" stays text. The returned text is a
// view into the line.
Content read_content(std::string_view line) {
  if (line.size() == 1) return {records::BlockType::Text, line};
  if (line.starts_with("- ") || line.starts_with("* ")) return {records::BlockType::Bullet, common::trim_white_space(line.substr(2))};
  constexpr std::string_view kBulletSign = "\u2022 ";
  // The bullet sign takes three bytes in UTF-8, so with its blank the prefix is four bytes long.
  if (line.size() >= 4 && line.starts_with(kBulletSign)) {
    return {records::BlockType::Bullet, common::trim_white_space(line.substr(kBulletSign.size()))};
  }
  return {records::BlockType::Text, line};
}

constexpr std::string_view kActionItemsOpen = "<action_items>";
constexpr std::string_view kActionItemsClose = "</action_items>";

// The first place of `needle` (ASCII letters compared without case) at or
// after `from`.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // Capping `from` at the text's length keeps the start iterator in range.
  const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())), text.end(),
                              needle.begin(), needle.end(), [](char a, char b) {
                                // std::tolower is undefined for negative values other than EOF,
                                // which a plain char from a UTF-8 text can have; hence the casts.
                                return std::tolower(static_cast<unsigned char>(a)) ==
                                       std::tolower(static_cast<unsigned char>(b));
                              });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

void parse_windowed_sections(std::string_view reply, std::string_view anchor_chunk_id,
                             std::vector<records::DraftSection>& sections, std::size_t& dropped_lines) {
  const std::string cleaned = clean_llm_output(reply, {"markdown"});
  // Points into `sections`, which is safe across the loop because only the block lists grow, never
  // the section list itself.
  records::DraftSection* current = nullptr;
  bool in_action_items = false;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view raw_line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::string_view line = common::trim_white_space(raw_line);
    if (line.empty()) continue;
    // The action-item block is read by parse_windowed_action_items; none of
    // its lines (tags or JSON) is section content, nor a dropped line.
    if (in_action_items || find_ignoring_case(line, kActionItemsOpen) == 0) {
      // On the opening line the search for the closing tag starts behind the opening one, so a
      // block written on one line leaves the flag false and the next line is read normally.
      // Without a closing tag, all remaining lines are skipped.
      const std::size_t from = in_action_items ? 0 : kActionItemsOpen.size();
      in_action_items = find_ignoring_case(line, kActionItemsClose, from) == std::string_view::npos;
      continue;
    }
    if (auto key = heading_key(line)) {
      // An unknown heading sets `current` to null, so its lines are counted as dropped and do not
      // slip into the section before it. The heading line itself is not counted.
      current = find_section_by_key(sections, *key);
      continue;
    }
    const Content content = read_content(line);
    if (content.type == records::BlockType::Bullet && content.text.empty()) continue;
    if (current == nullptr) {
      ++dropped_lines;
      continue;
    }
    current->blocks.push_back(records::DraftBlock{.id = uuid::v4(),
                                         .type = content.type,
                                         .content = std::string(content.text),
                                         .source_chunk_id = std::string(anchor_chunk_id),
                                         .status = records::BlockStatus::Draft,
                                         .original_content = std::nullopt});
  }
}

std::vector<records::DraftActionItem> parse_windowed_action_items(std::string_view reply, std::string_view anchor_chunk_id) {
  const std::string cleaned = clean_llm_output(reply, {"json", "markdown"});
  const std::string_view text = cleaned;
  constexpr std::string_view kOpen = kActionItemsOpen;
  constexpr std::string_view kClose = kActionItemsClose;
  const std::size_t open = find_ignoring_case(text, kOpen);
  if (open == std::string_view::npos) return {};
  const std::size_t start = open + kOpen.size();
  const std::size_t close = find_ignoring_case(text, kClose, start);
  // A missing closing tag means the block runs to the end of the reply.
  const std::string_view block =
      common::trim_white_space(text.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start));
  if (block.empty()) return {};
  auto raw = parse_raw_action_items(block);
  // Prose around the array makes the strict reading fail; the first balanced array in the block
  // then gets one more try. An array that never closes yields no items at all.
  if (!raw) {
    const auto array = extract_json_array(block);
    if (!array) return {};
    raw = parse_raw_action_items(*array);
    if (!raw) return {};
  }
  std::vector<records::DraftActionItem> items;
  // A source_chunk_id given in the JSON is ignored in favour of the anchor, and items without a
  // task are left out uncounted.
  for (const auto& r : *raw) {
    const std::string_view task = common::trim_white_space(r.text);
    if (task.empty()) continue;
    items.push_back(records::DraftActionItem{.id = uuid::v4(),
                                    .text = std::string(task),
                                    .assignee = trim_optional_text(r.assignee),
                                    .due = trim_optional_text(r.due),
                                    .status = records::BlockStatus::Draft,
                                    .source_chunk_id = std::string(anchor_chunk_id)});
  }
  return items;
}

}  // namespace pelko::summary
