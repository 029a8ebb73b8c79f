/*
 * Builds the markdown in one pass, appending each section's title and blocks to a single string
 * that is trimmed once at the end.
 */
#include "summary/processor/draft_markdown.hpp"

#include "common/text.hpp"

namespace pelko::summary {

std::string render_draft_markdown(const std::vector<records::DraftSection>& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // The previous section already ended its line, so this newline makes a blank line before the
    // next title.
    if (i > 0) out += '\n';
    out += "## ";
    out += sections[i].title;
    out += '\n';
    for (const auto& block : sections[i].blocks) {
      switch (block.type.value()) {
        case records::BlockType::Text: out += "\n" + block.content + "\n"; break;
        // No leading newline here, so neighbouring bullets stay one tight list: "- x\n- y\n".
        case records::BlockType::Bullet: out += "- " + block.content + "\n"; break;
        case records::BlockType::Heading1: out += "\n# " + block.content + "\n"; break;
        case records::BlockType::Heading2: out += "\n## " + block.content + "\n"; break;
      }
    }
  }
  return std::string(common::trim_white_space(out));
}

}  // namespace pelko::summary
