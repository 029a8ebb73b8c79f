#pragma once
// A structured draft rendered as the markdown the summary result stores.

#include <string>
#include <vector>

#include "records/draft.hpp"

namespace pelko::summary {

// For each section "## <title>\n" and then each block by its type: text
// "\n<content>\n", bullet "- <content>\n", heading1 "\n# <content>\n",
// heading2 "\n## <content>\n"; the sections joined by "\n" and trailing white
// space removed. Blocks are rendered whatever their review status; no
// sections give "". Never fails.
std::string render_draft_markdown(const std::vector<records::DraftSection>& sections);

}  // namespace pelko::summary
