// The markdown the summary result stores for a structured draft.

#include <gtest/gtest.h>

#include "summary/processor/draft_markdown.hpp"

namespace pelko::summary {
namespace {

// The status defaults to Draft, so a case names one only where it matters, as for the rejected
// heading.
records::DraftBlock block(records::BlockType type, std::string content, records::BlockStatus status = records::BlockStatus::Draft) {
  records::DraftBlock b;
  b.type = type;
  b.content = std::move(content);
  b.status = status;
  return b;
}

// A bullet follows the section heading directly, while paragraphs and headings have a blank line
// before them. The status does not filter: the rejected H2 is still rendered. Trailing white space
// is cut from the whole result, so "t  \n" ends as "t" and an empty section ends right after its
// heading.
TEST(DraftMarkdown, RendersEachBlockTypeAndTrimsTheEnd) {
  const struct {
    std::string name;
    std::vector<records::DraftSection> sections;
    std::string markdown;
  } cases[] = {
      {"no sections", {}, ""},
      {"a section without blocks", {{"Summary", {}}}, "## Summary"},
      {"bullet then text",
       {{"Notes", {block(records::BlockType::Bullet, "one"), block(records::BlockType::Text, "para")}}},
       "## Notes\n- one\n\npara"},
      {"headings and two sections, a rejected block included",
       {{"A", {block(records::BlockType::Heading1, "H1"), block(records::BlockType::Heading2, "H2", records::BlockStatus::Rejected)}},
        {"B", {block(records::BlockType::Text, "t  \n")}}},
       "## A\n\n# H1\n\n## H2\n\n## B\n\nt"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_draft_markdown(c.sections), c.markdown) << c.name;
}

}  // namespace
}  // namespace pelko::summary
