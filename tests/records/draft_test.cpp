/*
 * Holds summary drafts, applied rules and action items to their exact JSON text and to the review
 * rules for block statuses. Draft sections go out through write_sections and come back through the
 * local read helper, which parses the text first and then converts the parsed value. A value of
 * the wrong shape comes back as a failed Result with an error kind and a message. Written JSON is
 * compared as whole strings, so a changed key order, an added space or an extra key fails a test.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/action_item.hpp"
#include "records/draft.hpp"

namespace pelko::records {
namespace {

using Json = nlohmann::ordered_json;

// Json::parse throws on text that is not JSON, before sections_from_json is reached. Cases that
// expect an error Result must therefore be well-formed JSON that is wrong only in its shape.
Result<std::vector<records::DraftSection>> read(std::string_view text) {
  return records::sections_from_json(Json::parse(text));
}

// The two blocks differ in original_content: b1 has none, so its key is left out entirely, while
// b2 writes it as the last key. The second section shows that an empty block list is still
// written, as "blocks":[].
TEST(DraftModelTest, SectionsAreWrittenCompactlyInKeyOrder) {
  std::vector<records::DraftSection> sections{
      {"Decisions",
       {{"b1", records::BlockType::Heading1, "Budget", "t-1", records::BlockStatus::Draft, std::nullopt},
        {"b2", records::BlockType::Bullet, "We ship \"v2\"", "t-2", records::BlockStatus::Edited, std::string("We ship v2")}}},
      {"Empty", {}}};
  auto text = records::write_sections(sections);
  // The assertion ends the test before *text is read from a failed Result. The streamed message is
  // evaluated only on failure, so error() is not called on a success.
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"([{"title":"Decisions","blocks":[)"
            R"({"id":"b1","type":"heading1","content":"Budget","source_chunk_id":"t-1","status":"draft"},)"
            R"({"id":"b2","type":"bullet","content":"We ship \"v2\"","source_chunk_id":"t-2","status":"edited",)"
            R"("original_content":"We ship v2"}]},{"title":"Empty","blocks":[]}])");
  // Reading the text back must give equal sections, which shows that leaving out b1's
  // original_content loses nothing.
  auto back = read(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sections);
}

// The first block lacks original_content and the second has it as null; both read as no value.
// Status is treated more strictly: it may be absent, which gives Draft, but a null status is
// refused, as the malformed cases below show.
TEST(DraftModelTest, ReadingDefaultsOnlyStatusAndOriginalContent) {
  auto sections = read(R"([{"title":"T","extra":1,"blocks":[
      {"id":"a","type":"text","content":"x","source_chunk_id":"s"},
      {"id":"b","type":"text","content":"y","source_chunk_id":"s","original_content":null,"note":"ignored"}]}])");
  ASSERT_TRUE(sections) << sections.error().message();
  // The size is asserted because the next checks index blocks[0] and blocks[1], which a vector
  // does not bounds-check.
  ASSERT_EQ((*sections)[0].blocks.size(), 2u);
  EXPECT_EQ((*sections)[0].blocks[0].status, records::BlockStatus::Draft);
  EXPECT_FALSE((*sections)[0].blocks[1].original_content);
  // Written back with "status":"draft", without "original_content" and without the unknown keys.
  EXPECT_EQ(records::write_sections(*sections).value(),
            R"([{"title":"T","blocks":[{"id":"a","type":"text","content":"x","source_chunk_id":"s","status":"draft"},)"
            R"({"id":"b","type":"text","content":"y","source_chunk_id":"s","status":"draft"}]}])");

  // An empty array is a valid draft without sections, not an error.
  EXPECT_EQ(read("[]").value(), std::vector<records::DraftSection>{});
}

// Reading is all or nothing: one bad block gives an error and no sections. Tokens are matched by
// case, so "Heading1" and "Approved" are refused although "heading1" and "approved" are the
// written forms.
TEST(DraftModelTest, AnyMalformedPartMakesTheWholeDraftUnreadable) {
  // The four required keys without their braces, so that a case can append one more key. With
  // ,"status":null added, the status is the only thing wrong with the block and must be what the
  // error names.
  const std::string ok_block = R"("id":"a","type":"text","content":"x","source_chunk_id":"s")";
  struct Case {
    std::string text;
    // A fragment the message must contain. Wrong values are located by a path with indexes from
    // zero, such as sections[0].blocks[0].status; for missing keys only the key's name is checked.
    std::string where;
  };
  const Case cases[] = {
      {R"({"title":"T","blocks":[]})", "sections: expected an array"},
      {R"([{"blocks":[]}])", "missing key \"title\""},
      {R"([{"title":"T"}])", "missing key \"blocks\""},
      {R"([{"title":7,"blocks":[]}])", "sections[0].title"},
      {R"([{"title":"T","blocks":{}}])", "sections[0].blocks: expected an array"},
      {R"([{"title":"T","blocks":[{"type":"text","content":"x","source_chunk_id":"s"}]}])", "missing key \"id\""},
      {R"([{"title":"T","blocks":[{"id":"a","type":"Heading1","content":"x","source_chunk_id":"s"}]}])",
       "sections[0].blocks[0].type"},
      {R"([{"title":"T","blocks":[{)" + ok_block + R"(,"status":"Approved"}]}])", "sections[0].blocks[0].status"},
      {R"([{"title":"T","blocks":[{)" + ok_block + R"(,"status":null}]}])", "sections[0].blocks[0].status"},
      {R"([{"title":"T","blocks":[{)" + ok_block + R"(,"original_content":3}]}])", "original_content"},
      {R"([{"title":"T","blocks":[{"id":"a","type":"text","content":null,"source_chunk_id":"s"}]}])",
       "sections[0].blocks[0].content"},
      {R"([{"title":"T","blocks":[{"id":"a","type":"text","content":"x"}]}])", "missing key \"source_chunk_id\""},
      {R"([{"title":"T","blocks":["text"]}])", "sections[0].blocks[0]: expected an object"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.text;
    EXPECT_NE(r.error().message().find(c.where), std::string::npos) << c.text << " -> " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("summary sections payload failed to (de)serialize: ")) << c.text;
  }
}

// The byte 0xff occurs nowhere in valid UTF-8, so this content has no JSON form. Writing must
// report that as InvalidData with the same message prefix as a failed read, not throw or replace
// the byte.
TEST(DraftModelTest, TextThatIsNotUtf8CannotBeWritten) {
  std::vector<records::DraftSection> sections{{"T", {{"a", records::BlockType::Text, "bad \xff byte", "s", {}, {}}}}};
  auto text = records::write_sections(sections);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(text.error().message().starts_with("summary sections payload failed to (de)serialize: "))
      << text.error();
}

// Ids may repeat between sections, and the search goes through sections and then blocks in order,
// so "x" in section A wins over "x" in section B.
TEST(DraftModelTest, BlockLookupTakesTheFirstBlockWithTheId) {
  std::vector<records::DraftSection> sections{{"A", {{"x", records::BlockType::Text, "first", "s", {}, {}}}},
                                     {"B", {{"y", records::BlockType::Text, "other", "s", {}, {}},
                                            {"x", records::BlockType::Text, "second", "s", {}, {}}}}};
  // find_block returns a pointer into the caller's sections, so writing through it changes the
  // draft itself. An unknown id gives null; the dereference here relies on "x" being present.
  records::find_block(sections, "x")->content = "changed";
  EXPECT_EQ(sections[0].blocks[0].content, "changed");
  EXPECT_EQ(sections[1].blocks[1].content, "second");
  EXPECT_EQ(records::find_block(sections, "missing"), nullptr);
}

// An applied rule has no optional keys: without "scope" the read is refused, and so is a single
// object in place of the array. The scope is plain text here, so "section:Next steps" is written
// and read unchanged.
TEST(DraftModelTest, AppliedRulesRoundTripAndNeedEveryKey) {
  std::vector<records::AppliedRule> rules{{"r1", "Say \"customer\"", "global"}, {"r2", "Short bullets", "section:Next steps"}};
  auto text = records::write_applied_rules(rules).value();
  EXPECT_EQ(text, R"([{"rule_id":"r1","rule_text":"Say \"customer\"","scope":"global"},)"
                  R"({"rule_id":"r2","rule_text":"Short bullets","scope":"section:Next steps"}])");
  EXPECT_EQ(records::applied_rules_from_json(Json::parse(text)).value(), rules);
  EXPECT_EQ(records::write_applied_rules({}).value(), "[]");
  EXPECT_FALSE(records::applied_rules_from_json(Json::parse(R"([{"rule_id":"r1","rule_text":"x"}])")));
  EXPECT_FALSE(records::applied_rules_from_json(Json::parse(R"({"rule_id":"r1"})")));
}

// The sections sit inside the record as a JSON array, not as a string of JSON, and a section
// without blocks stays in it.
TEST(DraftModelTest, SummaryDraftRecordKeysInOrder) {
  records::SummaryDraft draft{"meeting-1", records::SummaryStatus::Approved, {{"S", {}}}};
  EXPECT_EQ(to_json(draft).dump(), R"({"meeting_id":"meeting-1","status":"approved","sections":[{"title":"S","blocks":[]}]})");
}

// The checks in the loop compare two yes or no answers, so they also prove the "only" half of a
// rule. For Rejected to Approved both sides are false, which passes; if the function allowed it on
// a resolving citation, the left side would turn true and fail.
TEST(DraftModelTest, ApproveRejectRestoreAndEditFollowTheReviewRules) {
  using S = records::BlockStatus;
  // Just the statuses listed here are tried, so a new BlockStatus is covered only once it is added
  // to this list.
  const S all[] = {S::Draft, S::Approved, S::Edited, S::Rejected};
  for (S from : all) {
    // Asking for the status a block already has is always refused.
    EXPECT_EQ(records::review_transition(from, from), records::Transition::Refused) << from.token();
    // Approve works on draft and edited blocks, and only while the citation resolves.
    EXPECT_EQ(records::review_transition(from, S::Approved) == records::Transition::AllowedIfCitationResolves,
              from == S::Draft || from == S::Edited)
        << from.token();
    // Reject works on any block that is not already rejected.
    EXPECT_EQ(records::review_transition(from, S::Rejected) == records::Transition::Allowed, from != S::Rejected) << from.token();
    // Restore (back to draft) only on a rejected block.
    EXPECT_EQ(records::review_transition(from, S::Draft) == records::Transition::Allowed, from == S::Rejected) << from.token();
    // An edit needs the block not to be rejected.
    EXPECT_EQ(records::edit_allowed(from), from != S::Rejected) << from.token();
  }
  // Changes from another status to Edited are not covered by the loop. They agree with
  // edit_allowed, except that Edited to Edited is refused as a transition while edit_allowed still
  // permits editing such a block again.
  EXPECT_EQ(records::review_transition(S::Approved, S::Edited), records::Transition::Allowed);
  EXPECT_EQ(records::review_transition(S::Draft, S::Edited), records::Transition::Allowed);
  EXPECT_EQ(records::review_transition(S::Rejected, S::Edited), records::Transition::Refused);
}

// The two records write a missing value differently: the draft item drops "assignee" altogether,
// while the open item keeps "assignee" and "due" as null, so its set of keys is the same with or
// without values.
TEST(ActionItemModelTest, DraftItemsLeaveAbsentFieldsOutAndOpenItemsWriteNull) {
  records::DraftActionItem item{"i1", "Send notes", std::nullopt, std::string("Friday"), records::BlockStatus::Approved, "t-1"};
  EXPECT_EQ(to_json(item).dump(),
            R"({"id":"i1","text":"Send notes","due":"Friday","status":"approved","source_chunk_id":"t-1"})");
  records::OpenActionItem open{"i1", "m1", "Weekly", "Send notes", std::nullopt, std::nullopt, records::BlockStatus::Draft, "t-1"};
  EXPECT_EQ(to_json(open).dump(),
            R"({"id":"i1","meeting_id":"m1","meeting_title":"Weekly","text":"Send notes","assignee":null,)"
            R"("due":null,"status":"draft","source_chunk_id":"t-1"})");
}

// A "set" must carry a string value. The empty string counts as one, so it sets an empty field and
// is not the same as "clear"; a missing, null or numeric value is refused. Operation names must
// match exactly, so "Keep" fails.
TEST(ActionItemModelTest, FieldPatchesAreReadExactly) {
  struct Case {
    const char* json;
    std::optional<records::FieldPatch> expected;  // none: refused
  };
  const Case cases[] = {
      {R"({"op":"keep"})", records::FieldPatch::keep()},
      {R"({"op":"clear"})", records::FieldPatch::clear()},
      {R"({"op":"set","value":"Ana"})", records::FieldPatch::set("Ana")},
      {R"({"op":"set","value":""})", records::FieldPatch::set("")},
      {R"({"op":"set"})", std::nullopt},
      {R"({"op":"set","value":null})", std::nullopt},
      {R"({"op":"set","value":3})", std::nullopt},
      {R"({"op":"Keep"})", std::nullopt},
      {R"({"op":"remove"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("keep")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto patch = records::FieldPatch::from_json(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(patch) << c.json << ": " << patch.error().message();
      EXPECT_EQ(*patch, *c.expected) << c.json;
      // The patch goes through real text, not just a JSON value, and must come back equal, so the
      // written form is one that from_json accepts.
      EXPECT_EQ(records::FieldPatch::from_json(Json::parse(to_json(*patch).dump())).value(), *patch) << c.json;
    } else {
      ASSERT_FALSE(patch) << c.json;
      EXPECT_EQ(patch.error().kind(), ErrorKind::InvalidData);
    }
  }
  // apply takes the current value and returns the new one: keep passes "Ana" through, clear gives
  // no value, and set gives its own value even where there was none before.
  const std::optional<std::string> ana = "Ana";
  EXPECT_EQ(records::FieldPatch::keep().apply(ana), ana);
  EXPECT_EQ(records::FieldPatch::clear().apply(ana), std::nullopt);
  EXPECT_EQ(records::FieldPatch::set("Bo").apply(std::nullopt), std::optional<std::string>("Bo"));
}

}  // namespace
}  // namespace pelko::records
