#pragma once
// Turns what the model wrote into a draft: the template's sections in the
// template's order, cleaned blocks with fresh ids and checked citations, and
// action items. Whatever cannot be used is left out and counted; a citation
// replaced by a content match is counted as repaired. Never fails.

#include <cstddef>
#include <string_view>
#include <vector>

#include "records/action_item.hpp"
#include "records/draft.hpp"
#include "summary/structured/reply_format.hpp"

namespace pelko::summary {

struct ValidatedDraft {
  records::SummaryDraft draft;
  std::vector<records::DraftActionItem> action_items;
  std::size_t dropped = 0;
  std::size_t repaired = 0;
};

ValidatedDraft validate_structured_reply(const RawStructured& raw, std::string_view meeting_id,
                                         const templates::Template& tmpl, const std::vector<PromptSegment>& segments);

// The section of `sections` whose title, trimmed and lower-cased, is `key`
// (already trimmed and lower-cased); null when none is.
records::DraftSection* find_section_by_key(std::vector<records::DraftSection>& sections, std::string_view key);
// A title as it is compared: trimmed of white space, full Unicode lower case.
std::string section_key(std::string_view title);

}  // namespace pelko::summary
