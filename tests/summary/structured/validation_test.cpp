// Validation of a read reply into a draft, and the readers of windowed
// replies: which blocks and items are kept, where they land, and what they
// cite.

#include <gtest/gtest.h>

#include <regex>

#include "summary/structured/validation.hpp"
#include "summary/structured/windowed.hpp"
#include "golden.hpp"

namespace pelko::summary {
namespace {


// The texts let a search by content hit once or twice: "ship the beta on friday" occurs only in
// s1, while "Ana owns the release notes" occurs in both s2 and s3 and so points to neither.
const std::vector<PromptSegment> kSegments = {
    {"s1", "00:01", "We will ship the beta on Friday."},
    {"s2", "00:02", "Ana owns the release notes."},
    {"s3", "00:03", "Ana owns the release notes, again."},
};

// Flattens a section into one string per block, type:content@source, for example bullet:one@a, so
// a single comparison checks order, type, trimmed content and citation. The ids are random and
// stay out of it.
std::vector<std::string> contents(const records::DraftSection& s) {
  std::vector<std::string> out;
  for (const auto& b : s.blocks) out.push_back(std::string(b.type.token()) + ":" + b.content + "@" + b.source_chunk_id);
  return out;
}

// regex_match must cover the whole string, so nothing may stand before or after the id. The third
// group has to start with the version digit 4 and the fourth with 8, 9, a or b; capital hex digits
// fail.
bool is_uuid_v4(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(ValidateStructuredReply, PlacesBlocksByTitleAndChecksEveryCitation) {
  RawStructured raw;
  // Titles match after trimming and without regard to case, so "  summary " and "SUMMARY" fill one
  // section in reply order. Types must be exact: "Bullet" and a missing type both become text.
  // Content loses its outer blanks but keeps the inner ones.
  raw.sections = {
      {"  summary ", {{"bullet", "  Beta ships Friday  ", "s1"},
                      {"Bullet", "capitalised type", "s2"},
                      {std::nullopt, "no type", "s2"},
                      {"heading2", "Plan", "s1"},
                      {"bullet", " \t ", "s1"}}},
      {"Unknown section", {{"text", "lost", "s1"}, {"text", "lost too", "s2"}}},
      {"SUMMARY", {{"text", "ship the beta   ON friday", "s1 "}}},
      {"Key Decisions", {{"text", "Ana owns the release notes", "s9"}}},
  };
  // The first assignee is a blank and a no-break space, which must count as no assignee. "Ship it"
  // cites an unknown id and occurs in no segment, so its text cannot rescue it; the last item has
  // no id but its text is found in s1.
  raw.action_items = {
      {"  Write notes ", "s2", " \u00a0", " Friday "},
      {"", "s1", std::nullopt, std::nullopt},
      {"Ship it", "nope", "Ana", std::nullopt},
      {"we will ship the beta on friday", std::nullopt, std::nullopt, std::nullopt},
  };
  const ValidatedDraft v = validate_structured_reply(raw, "m1", testing::standard_template(), kSegments);

  EXPECT_EQ(v.draft.meeting_id, "m1");
  EXPECT_EQ(v.draft.status, records::SummaryStatus::Draft);
  // The draft has the template's four sections whatever the reply brought; those without a
  // surviving block stay in place, empty.
  ASSERT_EQ(v.draft.sections.size(), 4u);
  EXPECT_EQ(v.draft.sections[0].title, "Summary");
  EXPECT_EQ(contents(v.draft.sections[0]),
            (std::vector<std::string>{"bullet:Beta ships Friday@s1", "text:capitalised type@s2", "text:no type@s2",
                                      "heading2:Plan@s1", "text:ship the beta   ON friday@s1"}));
  EXPECT_TRUE(v.draft.sections[1].blocks.empty()) << "content found in two segments is unresolved";
  EXPECT_EQ(v.draft.sections[3].title, "Discussion Highlights");
  EXPECT_TRUE(v.draft.sections[3].blocks.empty());
  for (const auto& b : v.draft.sections[0].blocks) {
    EXPECT_TRUE(is_uuid_v4(b.id)) << b.id;
    EXPECT_EQ(b.status, records::BlockStatus::Draft);
    EXPECT_FALSE(b.original_content);
  }

  ASSERT_EQ(v.action_items.size(), 2u);
  EXPECT_EQ(v.action_items[0].text, "Write notes");
  EXPECT_FALSE(v.action_items[0].assignee);
  EXPECT_EQ(v.action_items[0].due, "Friday");
  EXPECT_EQ(v.action_items[0].source_chunk_id, "s2");
  EXPECT_EQ(v.action_items[1].source_chunk_id, "s1");
  EXPECT_TRUE(is_uuid_v4(v.action_items[1].id));
  // Dropped: an empty block, two of the unknown section, one unresolved
  // block, an empty item and an unresolved item. Repaired: the block with a
  // trailing blank in its id and the item found by its text.
  EXPECT_EQ(v.dropped, 6u);
  EXPECT_EQ(v.repaired, 2u);

  // Without shown segments nothing can be cited.
  const ValidatedDraft none = validate_structured_reply(raw, "m1", testing::standard_template(), {});
  // Even an exact id such as s1 is refused here, because an id counts only when it is among the
  // segments passed in, and the repair by text has nothing to search.
  EXPECT_EQ(none.action_items.size(), 0u);
  for (const auto& s : none.draft.sections) EXPECT_TRUE(s.blocks.empty());
  EXPECT_EQ(none.repaired, 0u);
}

// The windowed reader fills sections it is handed, so the tests start from the template's titles
// in their order: index 0 is Summary, index 1 is Key Decisions.
std::vector<records::DraftSection> empty_sections() {
  std::vector<records::DraftSection> sections;
  for (const auto& s : testing::standard_template().sections) sections.push_back({s.title, {}});
  return sections;
}

TEST(WindowedReply, HeadingsAndLinesBecomeBlocksOfTheTemplateSections) {
  const struct {
    const char* name;
    const char* reply;
    std::vector<std::string> summary;      // blocks of "Summary"
    std::vector<std::string> decisions;    // blocks of "Key Decisions"
    // Counts content lines that have no section to go to, not the headings: "## Risks" with two
    // lines below it gives 2. Fences, removed reasoning and action-item lines do not count.
    std::size_t dropped;
  } cases[] = {
      {"number signs", "## Summary\n- one\n- two", {"bullet:one@a", "bullet:two@a"}, {}, 0},
      {"one sign, lower case, colon", "# summary:\n- one", {"bullet:one@a"}, {}, 0},
      {"asterisks", "**Summary**\n* one", {"bullet:one@a"}, {}, 0},
      {"asterisks with a colon inside", "**Summary:**\n\u2022 one", {"bullet:one@a"}, {}, 0},
      {"unknown heading drops what follows", "## Risks\n- lost\n- lost\n## Key Decisions\n- kept", {}, {"bullet:kept@a"}, 2},
      {"lines before a heading", "- early\ntext\n## Summary\n- one", {"bullet:one@a"}, {}, 2},
      {"hyphen without a blank is text", "## Summary\n-dash\nplain words", {"text:-dash@a", "text:plain words@a"}, {}, 0},
      {"only asterisks are content", "## Summary\n**\n****", {"text:**@a", "text:****@a"}, {}, 0},
      {"indented bullet, CRLF", "## Summary\r\n   - indented  \r\n", {"bullet:indented@a"}, {}, 0},
      // Lines are trimmed first: a hyphen or bullet sign alone is text.
      {"lone signs are text", "## Summary\n- \n-\n\u2022 ", {"text:-@a", "text:-@a", "text:\u2022@a"}, {}, 0},
      {"a single byte is text", "## Summary\nx", {"text:x@a"}, {}, 0},
      {"fenced as markdown", "```markdown\n## Summary\n- one\n```", {"bullet:one@a"}, {}, 0},
      {"reasoning removed", "<think>## Summary\n- no</think>## Key Decisions\n- yes", {}, {"bullet:yes@a"}, 0},
      // The action-item block after the sections is not content of the last one.
      {"action items after a section",
       "## Summary\n- one\n<action_items>\n[{\"text\": \"T\"}]\n</action_items>", {"bullet:one@a"}, {}, 0},
      {"action items on one line", "## Summary\n- one\n<ACTION_ITEMS>[{\"text\": \"T\"}]</action_items>\n- two",
       {"bullet:one@a", "bullet:two@a"}, {}, 0},
      {"unclosed action items", "## Summary\n- one\n<action_items>\n[{\"text\": \"T\"}]\n- not a bullet",
       {"bullet:one@a"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs new sections, because the reader appends to what it is handed.
    auto sections = empty_sections();
    std::size_t dropped = 0;
    parse_windowed_sections(c.reply, "a", sections, dropped);
    EXPECT_EQ(contents(sections[0]), c.summary);
    EXPECT_EQ(contents(sections[1]), c.decisions);
    EXPECT_EQ(dropped, c.dropped);
  }

  // Windows append in order; each reply starts without a current section.
  auto sections = empty_sections();
  std::size_t dropped = 0;
  parse_windowed_sections("## Summary\n- first", "w1", sections, dropped);
  // Summary was current when w1 ended, but that does not carry over: "- orphan" comes before any
  // heading of w2 and is the one dropped line.
  parse_windowed_sections("- orphan\n## Summary\n- second", "w2", sections, dropped);
  EXPECT_EQ(contents(sections[0]), (std::vector<std::string>{"bullet:first@w1", "bullet:second@w2"}));
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(is_uuid_v4(sections[0].blocks[0].id));
}

// The array has to be complete, the tags around it need not be: a missing closing tag is
// tolerated, a missing bracket gives no items. A bracket inside a string, as in "T ] done", does
// not end the array.
TEST(WindowedReply, ActionItemsAreReadFromTheirBlock) {
  // A dash stands for an absent assignee or due date, so "T|-|Monday@a" means no assignee, a
  // trimmed due date and window a as the source.
  auto texts = [](const std::vector<records::DraftActionItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      out.push_back(i.text + "|" + i.assignee.value_or("-") + "|" + i.due.value_or("-") + "@" + i.source_chunk_id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::string reply;
    V items;
  } cases[] = {
      {"closed block", "## Summary\n- x\n<action_items>\n[{\"text\": \"Send notes\", \"assignee\": \"Ana\", \"due\": null}]\n</action_items>",
       V{"Send notes|Ana|-@a"}},
      {"capital tags", "<ACTION_ITEMS>[{\"text\": \"T\"}]</Action_Items>", V{"T|-|-@a"}},
      {"no closing tag", "<action_items>\n[{\"text\": \"T\", \"due\": \" Monday \"}]", V{"T|-|Monday@a"}},
      {"text after the array", "<action_items>[{\"text\": \"T ] done\"}] That is all.</action_items>", V{"T ] done|-|-@a"}},
      {"model's own citation is replaced", "<action_items>[{\"text\": \"T\", \"source_chunk_id\": \"s9\"}]</action_items>",
       V{"T|-|-@a"}},
      {"empty text skipped", "<action_items>[{\"text\": \"  \"}, {\"text\": \"U\", \"assignee\": \" \"}]</action_items>",
       V{"U|-|-@a"}},
      {"no block", "## Summary\n- x", V{}},
      {"empty block", "<action_items>  </action_items>", V{}},
      {"unreadable", "<action_items>[{\"text\": 5}]</action_items>", V{}},
      {"never closed array", "<action_items>[{\"text\": \"T\"}", V{}},
      {"fenced as json", "```json\n<action_items>[{\"text\": \"T\"}]</action_items>\n```", V{"T|-|-@a"}},
  };
  // Unreadable or cut-off JSON gives the same empty list as a reply without a block, so the result
  // alone does not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(texts(parse_windowed_action_items(c.reply, "a")), c.items) << c.name;
}

}  // namespace
}  // namespace pelko::summary
