#pragma once
// Replies of the windowed mode: per window, plain Markdown (a heading per
// template section, then bullet or text lines) and an optional
// <action_items> block holding a JSON array. The window's user message
// carries no segment ids, so everything read from one reply cites the
// window's anchor: the id of its first segment. Neither reader fails: what
// cannot be placed is dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/action_item.hpp"
#include "records/draft.hpp"

namespace pelko::summary {

// Appends the reply's content lines to the sections (the run's list, one per
// template section) as blocks citing `anchor_chunk_id`; content lines while
// no known section is current add 1 each to `dropped_lines`.
void parse_windowed_sections(std::string_view reply, std::string_view anchor_chunk_id,
                             std::vector<records::DraftSection>& sections, std::size_t& dropped_lines);

// The tasks of the reply's <action_items> block (tag letters in any case; to
// the closing tag or the end), each citing `anchor_chunk_id`.
std::vector<records::DraftActionItem> parse_windowed_action_items(std::string_view reply, std::string_view anchor_chunk_id);

}  // namespace pelko::summary
