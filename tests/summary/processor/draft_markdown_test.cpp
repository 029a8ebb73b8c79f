// The markdown the summary result stores for a structured draft.

#include <gtest/gtest.h>

#include "summary/processor/draft_markdown.hpp"

namespace pelko::summary {
namespace {

DraftBlock block(BlockType type, std::string content, BlockStatus status = BlockStatus::Draft) {
  DraftBlock b;
  b.type = type;
  b.content = std::move(content);
  b.status = status;
  return b;
}

TEST(DraftMarkdown, RendersEachBlockTypeAndTrimsTheEnd) {
  const struct {
    std::string name;
    std::vector<DraftSection> sections;
    std::string markdown;
  } cases[] = {
      {"no sections", {}, ""},
      {"a section without blocks", {{"Summary", {}}}, "## Summary"},
      {"bullet then text",
       {{"Notes", {block(BlockType::Bullet, "one"), block(BlockType::Text, "para")}}},
       "## Notes\n- one\n\npara"},
      {"headings and two sections, a rejected block included",
       {{"A", {block(BlockType::Heading1, "H1"), block(BlockType::Heading2, "H2", BlockStatus::Rejected)}},
        {"B", {block(BlockType::Text, "t  \n")}}},
       "## A\n\n# H1\n\n## H2\n\n## B\n\nt"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_draft_markdown(c.sections), c.markdown) << c.name;
}

}  // namespace
}  // namespace pelko::summary
