// The structured reply: the schema shown to the model, the clean-up of its
// reply, the cutting of the first object out of prose, reading, and
// citation resolution.

#include <gtest/gtest.h>


#include "summary/structured/output_cleanup.hpp"
#include "summary/structured/reply_format.hpp"
#include "golden.hpp"

namespace pelko::summary {
namespace {


// Checks the path of a structured reply step by step: the schema that asks for it,
// clean_llm_output to strip reasoning and a code fence, extract_json_object to cut the object out
// of prose, parse_structured_reply to read it, and resolve_source_chunk to tie a citation to a
// shown segment. The first helpers are tested alone, then the parser gets the same body in several
// wrappings and must read the same draft from each.
TEST(DraftSchema, MatchesTheGoldenTextForTheStandardTemplate) {
  const auto schema = build_draft_schema(testing::standard_template());
  EXPECT_EQ(draft_schema_text(schema), testing::golden("standard_meeting_schema.json"));
  const auto format = build_schema_response_format(schema);
  // The schema is spliced in instead of repeated, because the golden text above already fixes it;
  // this line pins the wrapper.
  EXPECT_EQ(format.dump(), R"({"json_schema":{"name":"meeting_notes_draft","schema":)" + schema.dump() +
                               R"(,"strict":true},"type":"json_schema"})");
  EXPECT_EQ(build_json_object_response_format().dump(), R"({"type":"json_object"})");
}

TEST(ReplyCleanup, RemovesReasoningAndOneExpectedFence) {
  // Reasoning blocks go before the outer white space is trimmed. Either closing tag ends either
  // opening tag: in the "thinking" row both blocks go, " x  y" remains and trimming leaves "x  y".
  // A labelled fence is removed only if it opens the text, has a line feed right after a listed
  // label and is closed at the end; otherwise the backticks stay.
  const struct {
    const char* reply;
    std::vector<std::string_view> labels;
    const char* cleaned;
  } cases[] = {
      {"  {\"a\":1}\n", {"json"}, "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", {"json"}, "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", {"json"}, "{\"a\":1}"},
      {"```markdown\n## S\n```", {"json"}, "```markdown\n## S\n```"},
      {"```markdown\n## S\n```", {"json", "markdown"}, "## S"},
      {"```json\n```json\nx\n```\n```", {"json"}, "```json\nx\n```"},  // one layer only
      {"<think>plan</think>{}", {"json"}, "{}"},
      {"<thinking>a\nb</think> x <think>c</thinking> y", {}, "x  y"},
      {"<think>a</think>b</think>c", {}, "b</think>c"},  // each block ends at its first closing tag
      {"<think>never closed {}", {}, "<think>never closed {}"},
      {"<Think>kept</Think>", {}, "<Think>kept</Think>"},
      {"\u00a0\u2003text\u3000", {}, "text"},
      {"```json\n```", {"json"}, ""},
      {"<think>plan</think>\n\nThe answer", {"markdown"}, "The answer"},
      {"```json\n{}\n```", {"markdown"}, "```json\n{}\n```"},  // the bare prefix needs a line feed after the backticks
      {"```markdown\n# Title\n", {"markdown"}, "```markdown\n# Title"},  // no closing fence
      {"Here: ```markdown\n# T\n```", {"markdown"}, "Here: ```markdown\n# T\n```"},
      {"```markdown\r\n# T\n```", {"markdown"}, "```markdown\r\n# T\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_llm_output(c.reply, c.labels), c.cleaned) << c.reply;
}

// A reply of many unclosed opening tags is still one pass over the text.
TEST(ReplyCleanup, ManyUnclosedTagsStayLinear) {
  std::string reply;
  // This gives 1,400,000 characters without a closing tag. Searching to the end anew from each of
  // the 200,000 tags would take about 140 billion steps and show as a test that hangs, since no
  // time limit is asserted.
  for (int i = 0; i < 200000; ++i) reply += "<think>";
  EXPECT_EQ(clean_llm_output(reply, {}), reply);
}

TEST(MeetingNameFromMarkdown, TakesTheFirstLevelOneHeading) {
  // An empty heading and no heading are different results: "# " gives an empty name, a text
  // without a level-one heading gives std::nullopt. Indented lines and "#NoSpace" are passed over,
  // repeated markers are stripped, and the carriage return is trimmed off "Real".
  const struct {
    const char* markdown;
    std::optional<std::string> name;
  } cases[] = {
      {"Intro line\n# Weekly sync \nBody", "Weekly sync"},
      {"## Only\n## Level two", std::nullopt},
      {"# ", ""},
      {"# # Twice\n# Later", "Twice"},
      {"  # Indented\n#NoSpace\n# Real\r\nrest", "Real"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_meeting_name_from_markdown(c.markdown), c.name) << c.markdown;
}

TEST(ExtractJsonObject, CutsTheFirstBalancedObject) {
  // Braces count only outside double-quoted strings, where a backslash hides the character after
  // it. In the row with two backslashes the first escapes the second, so the next quote closes the
  // string and the brace ends the object. In the row with "open" the depth goes 1, 2, 1 and never
  // reaches 0, so nothing is cut.
  const struct {
    const char* text;
    const char* object;  // nullptr: none
  } cases[] = {
      {"Here you go: {\"a\": {\"b\": 1}} thanks {\"c\": 2}", "{\"a\": {\"b\": 1}}"},
      {"{\"s\": \"}\"}", "{\"s\": \"}\"}"},
      {"{\"s\": \"a \\\" } b\"} tail", "{\"s\": \"a \\\" } b\"}"},
      {"{\"s\": \"\\\\\"} tail", "{\"s\": \"\\\\\"}"},
      {"{\"list\": [1, \"]\", {\"x\": \"{\"}]}", "{\"list\": [1, \"]\", {\"x\": \"{\"}]}"},
      {"{'a': '}'} x", "{'a': '}"},  // single quotes mean nothing
      {"{\"never\": 1", nullptr},
      {"{ open {\"a\": 1}", nullptr},  // no later brace is tried
      {"no object", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = extract_json_object(c.text);
    if (c.object == nullptr) EXPECT_FALSE(got) << c.text;
    else EXPECT_EQ(got.value_or("<none>"), c.object) << c.text;
  }
}

TEST(ParseStructuredReply, ReadsLenientlyAndRefusesWhatIsNotTheShape) {
  const std::string body = R"({"sections": [{"title": "Summary", "blocks": [{"type": "bullet", "content": "x", "source_chunk_id": "s1"}]}],
                               "action_items": [{"text": "t", "assignee": null, "due": "Friday", "source_chunk_id": "s2"}]})";
  // The brace inside the reasoning of the last wrapping would be taken as the start of the object
  // if the reasoning were not removed before the cut.
  for (const std::string& reply : {body, "```json\n" + body + "\n```", "Sure! Here it is:\n" + body + "\nAnything else?",
                                   "<think>hmm {</think>" + body}) {
    const auto r = parse_structured_reply(reply);
    ASSERT_TRUE(r) << reply << "\n" << r.error();
    ASSERT_EQ(r->sections.size(), 1u);
    EXPECT_EQ(r->sections[0].title, "Summary");
    ASSERT_EQ(r->sections[0].blocks.size(), 1u);
    EXPECT_EQ(r->sections[0].blocks[0].type, "bullet");
    EXPECT_EQ(r->sections[0].blocks[0].source_chunk_id, "s1");
    ASSERT_EQ(r->action_items.size(), 1u);
    EXPECT_FALSE(r->action_items[0].assignee);
    EXPECT_EQ(r->action_items[0].due, "Friday");
  }

  // Missing and unknown fields are accepted, even a block without any field. A repeated field, a
  // null list or title and a value of the wrong type are refused.
  const struct {
    std::string reply;
    std::string error;  // empty: read; else a part of the error
  } cases[] = {
      {R"({"sections": []})", ""},
      {R"({"sections": [{"title": "S", "blocks": [{}]}], "extra": {"deep": [1, 2]}})", ""},
      {R"({})", ""},
      {R"({"sections": [], "sections": []})", "duplicate field `sections`"},
      {R"({"sections": null})", "not a valid JSON object of the required shape: "},
      {R"({"sections": [{"title": "S", "blocks": [{"content": 5}]}]})", "not a valid JSON object of the required shape: "},
      {R"({"sections": [{"title": null}]})", "not a valid JSON object of the required shape: "},
      {R"({"sections": {}})", "not a valid JSON object of the required shape: "},
      {R"([1, 2])", "not a valid JSON object of the required shape: "},
      {"no json at all", "not a valid JSON object of the required shape: "},
      // The first brace never closes: the whole text's fault is reported,
      // though a complete object follows.
      {R"({ "oops" {"sections": []})", "not a valid JSON object of the required shape: "},
      {std::string(129, '[') + std::string(129, ']'), "not a valid JSON object of the required shape: "},
  };
  for (const auto& c : cases) {
    const auto r = parse_structured_reply(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.reply << "\n" << r.error();
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(NormalizeForMatch, LowerCasesAndFoldsWhiteSpace) {
  EXPECT_EQ(normalize_for_match("  Hello\t\n  WORLD \u00a0"), "hello world");
  // Lower-casing turns the first letter into two code points, an i and a combining dot, so offsets
  // in the normalised text need not fit the source.
  EXPECT_EQ(normalize_for_match("İstanbul"), "i\u0307stanbul");
  EXPECT_EQ(normalize_for_match("\u2003\u3000"), "");
  EXPECT_EQ(trim_optional_text(std::string("  ")), std::nullopt);
  EXPECT_EQ(trim_optional_text(std::string(" Ana\u00a0")), "Ana");
  EXPECT_EQ(trim_optional_text(std::nullopt), std::nullopt);
}

TEST(ResolveSourceChunk, TakesTheCitedIdOrTheOneSegmentThatMatches) {
  // s3 repeats the wording of s2 to make an ambiguous match. The blank s4 normalises to an empty
  // string, which every text contains; if it counted as a match, the repaired rows would have two
  // candidates.
  const std::vector<PromptSegment> segments = {
      {"s1", "00:01", "We will ship the beta on Friday."},
      {"s2", "00:02", "Ana owns the release notes."},
      {"s3", "00:03", "Ana owns the release notes, again."},
      {"s4", "00:04", "   "},
  };
  const std::set<std::string, std::less<>> ids = {"s1", "s2", "s3", "s4"};
  using K = SourceResolution::Kind;
  // A known cited id wins without a look at the content. Otherwise content and segments are
  // compared in normalised form, either one inside the other: "ship the BETA   on friday" becomes
  // "ship the beta on friday", found in s1 alone. Two matches or blank content leave the citation
  // unresolved.
  const struct {
    std::optional<std::string> cited;
    std::string content;
    K kind;
    std::string id;
  } cases[] = {
      {"s2", "anything", K::Exact, "s2"},
      {"s2 ", "ship the BETA   on friday", K::Repaired, "s1"},  // a trailing blank is no exact match
      {std::nullopt, "we will ship the beta on friday. and more", K::Repaired, "s1"},  // the segment inside the content
      {"s9", "Ana owns the release notes", K::Unresolved, ""},  // two segments match
      {"s9", "nothing like it", K::Unresolved, ""},
      {"s9", " \t ", K::Unresolved, ""},
  };
  for (const auto& c : cases) {
    const auto r = resolve_source_chunk(c.cited, c.content, ids, segments);
    EXPECT_EQ(r.kind, c.kind) << c.content;
    EXPECT_EQ(r.id, c.id) << c.content;
  }
  // Without shown segments nothing resolves, not even a cited id.
  EXPECT_EQ(resolve_source_chunk(std::string("s1"), "x", {}, {}).kind, K::Unresolved);
}

}  // namespace
}  // namespace pelko::summary
