/*
 * Fits a raw reply to a template: the draft first gets one empty section per template section,
 * then the reply's blocks are sorted into them by title key, and action items are collected
 * separately. Each text must be non-empty and must obtain a source segment through the shared
 * citation step, which also keeps the dropped and repaired counts.
 */
#include "summary/structured/validation.hpp"

#include <set>

#include "platform/base/uuid.hpp"
#include "common/text.hpp"

namespace pelko::summary {
namespace {

// The block type a reply asked for: the three other tokens exactly, else text.
records::BlockType block_type(const std::optional<std::string>& raw) {
  // An unknown or absent type does not cost the block its place; it becomes plain text.
  if (raw) {
    if (auto t = records::BlockType::from_token(*raw); t && *t != records::BlockType::Text) return *t;
  }
  return records::BlockType::Text;
}

}  // namespace

std::string section_key(std::string_view title) { return common::to_lower(common::trim_white_space(title)); }

// If two titles share a key, the first section wins. The pointer leads into the vector and is
// invalid once sections are added or removed.
records::DraftSection* find_section_by_key(std::vector<records::DraftSection>& sections, std::string_view key) {
  for (auto& s : sections) {
    if (section_key(s.title) == key) return &s;
  }
  return nullptr;
}

ValidatedDraft validate_structured_reply(const RawStructured& raw, std::string_view meeting_id,
                                         const templates::Template& tmpl, const std::vector<PromptSegment>& segments) {
  ValidatedDraft out;
  std::set<std::string, std::less<>> valid_ids;
  for (const auto& s : segments) valid_ids.insert(s.id);
  out.draft.meeting_id = std::string(meeting_id);
  out.draft.status = records::SummaryStatus::Draft;
  // All sections are added before any pointer to one is taken, and sections the reply never
  // mentions remain, empty.
  for (const auto& s : tmpl.sections) out.draft.sections.push_back(records::DraftSection{s.title, {}});

  // The citation of a block or item, counted when it cannot stand.
  auto cite = [&](const std::optional<std::string>& cited, std::string_view content) -> std::optional<std::string> {
    SourceResolution r = resolve_source_chunk(cited, content, valid_ids, segments);
    if (r.kind == SourceResolution::Kind::Unresolved) {
      ++out.dropped;
      return std::nullopt;
    }
    if (r.kind == SourceResolution::Kind::Repaired) ++out.repaired;
    return std::move(r.id);
  };

  for (const auto& raw_section : raw.sections) {
    // Reply sections with the same key, such as "Decisions" and " decisions ", append to the same
    // draft section.
    records::DraftSection* section = find_section_by_key(out.draft.sections, section_key(raw_section.title));
    if (section == nullptr) {
      // Counts blocks, not sections: an unknown section with three blocks adds 3, one without
      // blocks adds 0.
      out.dropped += raw_section.blocks.size();
      continue;
    }
    for (const auto& raw_block : raw_section.blocks) {
      const std::string_view content = common::trim_white_space(raw_block.content);
      // Checked before the citation, so an empty block counts once as dropped and never as
      // repaired.
      if (content.empty()) {
        ++out.dropped;
        continue;
      }
      auto source = cite(raw_block.source_chunk_id, content);
      if (!source) continue;
      section->blocks.push_back(records::DraftBlock{.id = uuid::v4(),
                                           .type = block_type(raw_block.type),
                                           .content = std::string(content),
                                           .source_chunk_id = std::move(*source),
                                           .status = records::BlockStatus::Draft,
                                           .original_content = std::nullopt});
    }
  }

  for (const auto& raw_item : raw.action_items) {
    const std::string_view text = common::trim_white_space(raw_item.text);
    if (text.empty()) {
      ++out.dropped;
      continue;
    }
    auto source = cite(raw_item.source_chunk_id, text);
    if (!source) continue;
    // A blank assignee or due text is stored as absent and does not cause the item to be dropped.
    out.action_items.push_back(records::DraftActionItem{.id = uuid::v4(),
                                               .text = std::string(text),
                                               .assignee = trim_optional_text(raw_item.assignee),
                                               .due = trim_optional_text(raw_item.due),
                                               .status = records::BlockStatus::Draft,
                                               .source_chunk_id = std::move(*source)});
  }
  return out;
}

}  // namespace pelko::summary
