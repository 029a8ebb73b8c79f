/*
 * Checks the JSON exchanged with chat services in both directions. Requests are built as structs
 * and compared with the exact text to_json gives, which fixes key order, number format and
 * escaping. Replies go the other way: read_chat_response and read_claude_chat_response take the
 * raw body and yield either the decoded struct or an error saying what was wrong and where.
 * message_content_value works on an already parsed message and is more lenient than the decoders.
 * The tests are tables of cases and keep no state between them.
 */
#include "llm/wire_format.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pelko::llm {
namespace {

// Leaves max_tokens, temperature, top_p and response_format unset, so each case adds just the
// members it is about.
ChatRequest chat(std::string model) {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {{"system", "sys"}, {"user", "usr"}};
  return r;
}

TEST(ChatWireFormat, RequestBodies) {
  // Object keys are written in alphabetical order, so content stands before role here, and
  // max_tokens comes before the messages in the bodies below while model follows them.
  const std::string messages = R"("messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}])";

  struct Case {
    std::string name;
    ChatRequest request;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no optional members", chat("m"), "{" + messages + R"(,"model":"m"})"});
  {
    auto r = chat("m");
    r.max_tokens = 512;
    r.temperature = 0.7f;
    r.top_p = 1.0f;
    // The float nearest to 0.7 is slightly smaller, and widening it to double exposes that as
    // 0.699999988079071. 1.0 is exact and keeps its decimal point.
    cases.push_back({"sampling values widened to double",
                     r, R"({"max_tokens":512,)" + messages + R"(,"model":"m","temperature":0.699999988079071,"top_p":1.0})"});
  }
  {
    auto r = chat("m");
    r.max_tokens = 0;
    r.temperature = 0.0f;
    r.top_p = 0.9f;
    // Being set is what counts, not being nonzero: a zero has to be written, whereas an unset
    // member is left out altogether.
    cases.push_back({"zero values are still present", r,
                     R"({"max_tokens":0,)" + messages + R"(,"model":"m","temperature":0.0,"top_p":0.8999999761581421})"});
  }
  {
    auto r = chat("m");
    // JSON has no NaN or infinity. The members are set, so they stay in the body with null as
    // their value.
    r.temperature = std::numeric_limits<float>::quiet_NaN();
    r.top_p = std::numeric_limits<float>::infinity();
    cases.push_back({"non-finite values are null", r,
                     "{" + messages + R"(,"model":"m","temperature":null,"top_p":null})"});
  }
  {
    auto r = chat("m");
    r.max_tokens = 1;
    r.temperature = 2.0f;
    r.top_p = 0.5f;
    // The keys are given out of order at several depths, so the expected text shows them sorted
    // even in the object inside the array.
    r.response_format = *strict_json::parse(
        R"({"type":"json_schema","json_schema":{"strict":true,"name":"x","schema":{"z":[{"b":1,"a":2.5}],"a":null}}})");
    cases.push_back({"every member, response format sorted at every depth", r,
                     R"({"max_tokens":1,)" + messages +
                         R"(,"model":"m","response_format":{"json_schema":{"name":"x","schema":{"a":null,"z":[{"a":2.5,"b":1}]},"strict":true},"type":"json_schema"},"temperature":2.0,"top_p":0.5})"});
  }
  {
    ChatRequest r;
    r.model = "m\"\\\n\u00e9";
    // The byte 0xff can occur nowhere in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd,
    // instead of making the whole request fail.
    r.messages = {{"system", "tab\there"}, {"user", std::string("bad \xff byte")}};
    cases.push_back({"escapes, and a bad UTF-8 byte replaced", r,
                     R"({"messages":[{"content":"tab\there","role":"system"},{"content":"bad )"
                     "\xef\xbf\xbd"
                     R"( byte","role":"user"}],"model":"m\"\\\n)"
                     "\u00e9"
                     R"("})"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.request), c.expected) << c.name;
  }
}

TEST(ChatWireFormat, ClaudeRequestHasItsFourMembersOnly) {
  ClaudeRequest r;
  r.model = "claude-x";
  r.system = "sys";
  r.messages = {{"user", "usr"}};
  // max_tokens is not set above, so 2048 is the struct's own default.
  EXPECT_EQ(to_json(r),
            R"({"max_tokens":2048,"messages":[{"content":"usr","role":"user"}],"model":"claude-x","system":"sys"})");
  EXPECT_EQ(to_json(ChatMessage{"user", "hi"}), R"({"content":"hi","role":"user"})");
}

// Unknown members are ignored, but known ones must have the right type and appear once. Structs
// may also be given as arrays of their fields: the four nested brackets are the response, its
// choices, one choice and its message. Only whitespace may follow the value; {"choices":[]} takes
// 14 characters, so a second object is reported at column 15.
TEST(ChatWireFormat, ChatRepliesDecodeStrictly) {
  struct Case {
    std::string_view body;
    std::vector<std::string> contents;  // when it decodes
    // An empty text marks a case that must decode, even when it yields no contents at all.
    std::string_view error;             // start of the refusal, when it does not
  };
  const Case cases[] = {
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":" hi "},"finish_reason":"stop"}],"usage":{}})",
       {" hi "}, ""},
      {R"({"choices":[]})", {}, ""},
      {R"({"choices":[{"message":{"content":""}},{"message":{"content":"second"}}]})", {"", "second"}, ""},
      {"{\"choices\":[]}\n", {}, ""},
      {"[[[[\"positional\"]]]]", {"positional"}, ""},
      {R"({"choices":[{"message":{"content":null,"reasoning_content":"thought"}}]})", {},
       "missing field `content` at field `message` at element 0 at field `choices`"},
      {R"({"choices":[{"message":{"content":7}}]})", {},
       "invalid type: integer, expected a string at field `content` at field `message` at element 0 at field `choices`"},
      {R"({"choices":[{"message":{}}]})", {}, "missing field `content`"},
      {R"({"choices":[{}]})", {}, "missing field `message` at element 0"},
      {R"({"choices":[{"message":"hi"}]})", {}, "invalid type: string, expected struct MessageContent"},
      {R"({"choices":["x"]})", {}, "invalid type: string, expected struct Choice"},
      {R"({"choices":{}})", {}, "invalid type: object, expected a sequence at field `choices`"},
      {R"({"object":"error"})", {}, "missing field `choices`"},
      {R"("text")", {}, "invalid type: string, expected struct ChatResponse"},
      {R"({"choices":[],"choices":[]})", {}, "duplicate field `choices`"},
      {R"({"choices":[]}{"choices":[]})", {}, "parse error at line 1, column 15"},
      {R"({"choices":[]} x)", {}, "parse error at line 1, column 16"},
      {"", {}, "parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_chat_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      std::vector<std::string> contents;
      for (const auto& choice : r->choices) contents.push_back(choice.message.content);
      EXPECT_EQ(contents, c.contents) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      // Only the start is compared, so several cases leave out the path that follows. That path
      // runs from the innermost field outwards.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.body << " gave " << r.error().message();
    }
  }
}

// One block without a text refuses the whole reply, even if the blocks before it were fine. A null
// text is reported as missing rather than as a wrong type. An empty array is read as the struct in
// positional form, so it fails for having 0 of the 1 expected elements.
TEST(ChatWireFormat, ClaudeRepliesDecodeStrictly) {
  struct Case {
    std::string_view body;
    std::vector<std::string> texts;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"m","type":"message","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn"})",
       {"hello"}, ""},
      {R"({"content":[]})", {}, ""},
      {R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"}]})", {},
       "missing field `text` at element 1 at field `content`"},
      {R"({"content":[{"text":null}]})", {}, "missing field `text`"},
      {R"({"content":"hello"})", {}, "invalid type: string, expected a sequence at field `content`"},
      {R"({"content":[1]})", {}, "invalid type: integer, expected struct ClaudeChatContent"},
      {R"([])", {}, "invalid length 0, expected struct ClaudeChatResponse with 1 elements"},
      {R"(null)", {}, "invalid type: null, expected struct ClaudeChatResponse"},
      {"{\"content\":[]}\r\n\t ", {}, ""},
      {R"({"content":[]}{})", {}, "parse error at line 1, column 15"},
  };
  for (const auto& c : cases) {
    auto r = read_claude_chat_response(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      std::vector<std::string> texts;
      for (const auto& block : r->content) texts.push_back(block.text);
      EXPECT_EQ(texts, c.texts) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.body << " gave " << r.error().message();
    }
  }
}

// The reasoning text is used only when content is absent. A content of null still wins, and is
// returned as it is, as is one that is an array. A message that is not an object has no content
// value.
TEST(ChatWireFormat, MessageContentValue) {
  struct Case {
    std::string_view message;  // empty: no value at all
    std::string_view expected;  // the member's JSON text, or empty for none
  };
  const Case cases[] = {
      {"", ""},
      {R"({"content":"text"})", R"("text")"},
      {R"({"content":null,"reasoning_content":"thought"})", "null"},
      {R"({"reasoning_content":"thought"})", R"("thought")"},
      {R"({"content":[{"type":"text"}],"reasoning_content":"thought"})", R"([{"type":"text"}])"},
      {R"({"role":"assistant"})", ""},
      {R"(["content"])", ""},
      {R"("content")", ""},
  };
  for (const auto& c : cases) {
    std::optional<strict_json::Value> value;
    if (!c.message.empty()) value = *strict_json::parse(c.message);
    // The result may point into value, so value has to outlive it.
    const strict_json::Value* found = message_content_value(value ? &*value : nullptr);
    if (c.expected.empty()) {
      EXPECT_EQ(found, nullptr) << c.message;
    } else {
      ASSERT_NE(found, nullptr) << c.message;
      EXPECT_EQ(found->dump(), c.expected) << c.message;
      // Points into the message rather than at a copy.
      const auto content = value->find("content");
      const auto reasoning = value->find("reasoning_content");
      // Compares addresses, not texts, since a copy would dump the same JSON. The end() tests come
      // first because an iterator to an absent member must not be dereferenced.
      EXPECT_TRUE((content != value->end() && found == &*content) ||
                  (reasoning != value->end() && found == &*reasoning));
    }
  }
}

}  // namespace
}  // namespace pelko::llm
