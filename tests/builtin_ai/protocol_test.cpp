// The helper's line protocol, both ways, and the idle time-out's reading.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_ai/protocol.hpp"

namespace pelko::builtin_ai {
namespace {

TEST(Protocol, AGenerationRequestTravelsWhole) {
  GenerateRequest r;
  r.prompt = "line one\nline \"two\" \xc3\xa9";
  r.max_tokens = 4096;
  r.context_size = 32768;
  r.model_path = "/data/models/summary/Qwen3.5-2B-Q4_K_M.gguf";
  r.temperature = 0.5f;
  r.top_k = 20;
  r.top_p = 0.8f;
  r.presence_penalty = 0.3f;
  r.repeat_penalty = 1.05f;
  r.penalty_last_n = 256;
  r.stop_tokens = {"<|im_end|>"};
  const std::string line = encode_generate(r, 42);
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
  EXPECT_TRUE(line.starts_with(R"({"type":"generate","id":42,"prompt":)"));
  auto decoded = decode_request(line);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->id, 42u);
  EXPECT_EQ(std::get<GenerateRequest>(decoded->request), r);

  EXPECT_EQ(encode_ping(7), R"({"type":"ping","id":7})");
  EXPECT_EQ(encode_shutdown(), R"({"type":"shutdown"})");
  EXPECT_TRUE(std::holds_alternative<ShutdownRequest>(decode_request(encode_shutdown())->request));
}

TEST(Protocol, TextThatIsNotUtf8IsReplacedNotRefused) {
  GenerateRequest r;
  r.prompt = "cut \xe2\x82";
  auto decoded = decode_request(encode_generate(r, 1));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<GenerateRequest>(decoded->request).prompt, "cut \xef\xbf\xbd");
  GenerationReply reply{.text = "\xff"};
  EXPECT_EQ(encode_reply(reply, 3), "{\"type\":\"response\",\"id\":3,\"text\":\"\xef\xbf\xbd\",\"error\":null}");
}

TEST(Protocol, RepliesAreReadWhereverTheTagStands) {
  struct Case {
    std::string line;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response","text":"abc","error":null})", true},
      {R"(  {"text":"abc","type":"response"}  )", true},
      {R"({"type":"response","text":"abc","error":"boom"})", true},
      {R"({"type":"error","message":"bad"})", true},
      {R"({"type":"pong","id":3})", true},
      {R"({"type":"response"})", false},
      {R"({"type":"response","text":5})", false},
      {R"({"type":"error"})", false},
      {R"({"type":"other"})", false},
      {R"({"text":"abc"})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(decode_reply(c.line).has_value(), c.ok);
  }
  auto failed = std::get<GenerationReply>(*decode_reply(R"({"type":"response","text":"abc","error":"boom"})"));
  EXPECT_EQ(failed.text, "abc");
  EXPECT_EQ(failed.error, "boom");
}

// The helper's own figures travel with a reply; one of the wrong kind is left
// out, never a reason to refuse the reply.
TEST(Protocol, TheHelpersCountsAndTimesTravelWithAReply) {
  GenerationReply sent{"abc", std::nullopt, 12, 5, 3.25, 40.5};
  const auto read = decode_reply(encode_reply(sent, 7));
  ASSERT_TRUE(read);
  const auto& got = std::get<GenerationReply>(*read);
  EXPECT_EQ(got.prompt_tokens, 12u);
  EXPECT_EQ(got.generated_tokens, 5u);
  EXPECT_EQ(got.prompt_ms, 3.25);
  EXPECT_EQ(got.generation_ms, 40.5);
  const auto odd = decode_reply(R"({"type":"response","text":"x","prompt_ms":"soon","generation_ms":-1})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(std::get<GenerationReply>(*odd).prompt_ms);
  EXPECT_FALSE(std::get<GenerationReply>(*odd).generation_ms);
}

TEST(Protocol, TheIdleTimeOutFallsBackTo300) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {"+60", 60},   {"60", 60},  {"0", 0},     {"abc", 300},  {"-1", 300},        {" 5 ", 300},
      {"", 300},     {"+", 300},  {"++5", 300}, {"5s", 300},   {std::nullopt, 300}, {"18446744073709551616", 300},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    EXPECT_EQ(parse_idle_timeout(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace pelko::builtin_ai
