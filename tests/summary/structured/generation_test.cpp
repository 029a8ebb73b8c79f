// The model requests of a structured draft against one local server that
// plays the provider from a script: the mode each provider starts in, every
// step of the fall-back ladder, the windowed pass with failing windows, and
// cancellation through the run's token.

#include "summary/structured/generation.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.hpp"
#include "platform/base/log.hpp"
#include "summary/structured/scripted_provider.hpp"

namespace pelko::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs generate_structured_draft and generate_windowed_draft against a ScriptedProvider and judges
// each run by the returned draft or failure, the requests the server recorded and the captured
// log. A test scripts its answers first, then builds a CompletionCall and runs it. Answers are
// dealt by the number of requests already seen, so a request beyond the script gets status 500
// with "no script left". Template, preferences, provider and log capture are fixture members, made
// anew by GoogleTest for each test.
const std::vector<PromptSegment> kSegments = {
    {"s1", "00:01", "We will ship the beta on Friday."},
    {"s2", "00:02", "Ana owns the release notes."},
    {"s3", "00:03", "Bo checks the installer."},
};

const std::string kDraftReply =
    R"({"sections":[{"title":"Summary","blocks":[{"type":"bullet","content":"Beta ships Friday","source_chunk_id":"s1"}]}],)"
    R"("action_items":[{"text":"Write notes","source_chunk_id":"s2","assignee":"Ana"}]})";
// Has an action item but no section, so it parses and still counts as a draft with zero blocks.
const std::string kNoBlocksReply = R"({"sections":[],"action_items":[{"text":"Write notes","source_chunk_id":"s2"}]})";

// Builds the Markdown form a windowed reply takes, with the tasks as JSON between tags. It names
// no segment, so a source id in the resulting draft was filled in from the window: with all of
// kSegments in one window, the block comes out citing s1.
std::string window_reply(const std::string& point) {
  return "## Summary\n- " + point + "\n\n## Tasks\n<action_items>[{\"text\":\"Task " + point + "\"}]</action_items>";
}

class StructuredGeneration : public ::testing::Test {
 protected:
  // Runs the whole ladder. A threshold of 100000 is far above what these short segments cost, so
  // with it the size check plays no part and the provider and its answers decide the mode.
  std::expected<GeneratedDraft, GenerationFailure> generate(const CompletionCall& call, std::uint64_t threshold,
                                                            const std::vector<PromptSegment>& segments = kSegments) {
    return generate_structured_draft({"m1", segments, tmpl_, preferences_, call, threshold});
  }
  std::expected<GeneratedDraft, GenerationFailure> windowed(const CompletionCall& call, std::uint64_t threshold) {
    return generate_windowed_draft({"m1", kSegments, tmpl_, preferences_, call, threshold});
  }
  // Both conditions are needed: a prompt-only request has no response format either, so the system
  // prompt must also equal the one rebuilt from the same template and preferences.
  bool is_windowed(const Request& r) const {
    return r.system == build_windowed_system_prompt(tmpl_, preferences_) && !r.response_format_type;
  }
  static std::vector<std::optional<std::string>> formats(const std::vector<Request>& requests) {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : requests) out.push_back(r.response_format_type);
    return out;
  }
  // Joins each block as title:content@id, for example "Summary:one@s1". Sections without blocks
  // leave no entry, so their presence has to be checked separately.
  static std::vector<std::string> block_texts(const GeneratedDraft& d) {
    std::vector<std::string> out;
    for (const auto& s : d.draft.draft.sections) {
      for (const auto& b : s.blocks) out.push_back(s.title + ":" + b.content + "@" + b.source_chunk_id);
    }
    return out;
  }

  templates::Template tmpl_ = testing::standard_template();
  PromptPreferences preferences_;
  ScriptedProvider provider_;
  log::Capture log_{log::Level::Info};
};

TEST_F(StructuredGeneration, FirstModeByProvider) {
  EXPECT_EQ(first_structured_mode(llm::LLMProvider::OpenAI), StructuredMode::JsonSchema);
  EXPECT_EQ(first_structured_mode(llm::LLMProvider::Claude), StructuredMode::PromptOnly);
  EXPECT_EQ(first_structured_mode(llm::LLMProvider::BuiltInAI), StructuredMode::Windowed);
  for (llm::LLMProvider p : {llm::LLMProvider::Groq, llm::LLMProvider::Ollama, llm::LLMProvider::OpenRouter, llm::LLMProvider::CustomOpenAI}) {
    EXPECT_EQ(first_structured_mode(p), StructuredMode::JsonObject);
  }
}

TEST_F(StructuredGeneration, OpenAiSchemaRefusedRetriesAsJsonObject) {
  provider_.script({{400, "schema not supported"}, {200, kDraftReply}});
  auto result = generate(provider_.call(llm::LLMProvider::OpenAI), 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::JsonObject);
  EXPECT_THAT(formats(provider_.requests()), ElementsAre("json_schema", "json_object"));
  EXPECT_TRUE(log_.contains("json_schema response_format rejected (LLM API request failed with HTTP status 400"));
  EXPECT_EQ(result->draft.action_items.size(), 1u);
}

TEST_F(StructuredGeneration, OpenAiBothSingleRequestModesFailingEndsWindowed) {
  // Each answer moves the ladder one step: 400 ends json_schema, 500 ends json_object, and the
  // third feeds the single window that holds all three segments.
  provider_.script({{400, "no schema"}, {500, "down"}, {200, window_reply("from window")}});
  auto result = generate(provider_.call(llm::LLMProvider::OpenAI), 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::Windowed);
  EXPECT_THAT(formats(provider_.requests()), ElementsAre("json_schema", "json_object", std::nullopt));
  EXPECT_TRUE(log_.contains("json_object fallback failed"));
}

TEST_F(StructuredGeneration, OpenAiSchemaUnreadableSkipsJsonObjectAndGoesWindowed) {
  // Status 200 with unreadable text takes another path than a refused request: the same mode is
  // asked once more, and the second failure leads to the windowed pass without trying json_object.
  provider_.script({{200, "not json"}, {200, "still not json"}, {200, window_reply("from window")}});
  auto result = generate(provider_.call(llm::LLMProvider::OpenAI), 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::Windowed);
  const auto requests = provider_.requests();
  EXPECT_THAT(formats(requests), ElementsAre("json_schema", "json_schema", std::nullopt));
  EXPECT_THAT(requests[1].user, HasSubstr("Your previous reply could not be parsed ("));
  EXPECT_TRUE(is_windowed(requests[2]));
  EXPECT_TRUE(log_.contains("structured reply unparseable; issuing the one bounded retry"));
  EXPECT_TRUE(log_.contains("structured schema mode failed (not a valid JSON object of the required shape"));
  EXPECT_THAT(block_texts(*result), ElementsAre("Summary:from window@s1"));
}

TEST_F(StructuredGeneration, EmptyDraftInSchemaModeGoesWindowed) {
  // Reading succeeds here, so there is no retry. A second schema request would use up the window
  // reply and leave the windowed pass with the 500 for an exhausted script.
  provider_.script({{200, kNoBlocksReply}, {200, window_reply("w")}});
  auto result = generate(provider_.call(llm::LLMProvider::OpenAI), 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::Windowed);
  EXPECT_TRUE(log_.contains("structured schema mode failed (validated draft contained zero blocks)"));
}

TEST_F(StructuredGeneration, ClaudeFailureGoesWindowedWithoutResponseFormat) {
  provider_.script({{500, "overloaded"}, {200, window_reply("claude window")}});
  auto result = generate(provider_.call(llm::LLMProvider::Claude), 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::Windowed);
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The provider records "unexpected" if a Claude body has a response_format, so an empty value
  // proves the field was not sent.
  EXPECT_FALSE(requests[0].response_format_type);
  EXPECT_THAT(requests[0].system, HasSubstr("MUST match this JSON Schema")) << "the prompt still carries the schema";
  EXPECT_TRUE(is_windowed(requests[1]));
}

TEST_F(StructuredGeneration, ClaudeSuccessIsPromptOnly) {
  provider_.script({{200, kDraftReply}});
  auto result = generate(provider_.call(llm::LLMProvider::Claude), 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::PromptOnly);
}

TEST_F(StructuredGeneration, OllamaAtItsThresholdGoesWindowedOneBelowAttempts) {
  // The boundary belongs to the windowed side: an estimate equal to the threshold is already too
  // large, and a threshold one higher lets the single request through.
  const std::uint64_t estimate = estimate_segment_tokens(kSegments);
  {
    // Each half needs its own provider, because the answer index is the number of requests
    // recorded so far and would carry over.
    ScriptedProvider p;
    p.script({{200, window_reply("w1")}, {200, window_reply("w2")}, {200, window_reply("w3")}});
    auto result = generate(p.call(llm::LLMProvider::Ollama), estimate);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->mode_used, StructuredMode::Windowed);
    ASSERT_FALSE(p.requests().empty());
    EXPECT_TRUE(is_windowed(p.requests()[0]));
    EXPECT_TRUE(log_.contains("transcript exceeds local context; using windowed mode"));
  }
  ScriptedProvider p;
  p.script({{200, kDraftReply}});
  auto result = generate(p.call(llm::LLMProvider::Ollama), estimate + 1);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::JsonObject);
  EXPECT_THAT(formats(p.requests()), ElementsAre("json_object"));
}

// The built-in model's helper, played in process.
class ScriptedLocalModel : public builtin_ai::LocalGeneration {
 public:
  Result<std::string> generate_with_sidecar(const std::filesystem::path&, std::string_view, std::string_view system,
                                            std::string_view user, std::stop_token) override {
    systems.emplace_back(system);
    users.emplace_back(user);
    return window_reply("local " + std::to_string(users.size()));
  }
  std::vector<std::string> systems, users;
};

TEST_F(StructuredGeneration, BuiltInModelAlwaysWindowed) {
  auto local = std::make_shared<ScriptedLocalModel>();
  CompletionCall call = provider_.call(llm::LLMProvider::BuiltInAI);
  // The call still carries the HTTP hosts of provider_, so the empty request list at the end shows
  // that the local model was used instead of the server.
  call.settings.local_generation = local;
  call.inputs.app_data_dir = "/tmp";
  auto result = generate(call, 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->mode_used, StructuredMode::Windowed);
  ASSERT_EQ(local->systems.size(), 1u);
  EXPECT_EQ(local->systems[0], build_windowed_system_prompt(tmpl_, preferences_));
  EXPECT_FALSE(log_.contains("transcript exceeds local context"));
  EXPECT_TRUE(provider_.requests().empty());
}

// A threshold of 300 or less makes every segment a window of its own.
TEST_F(StructuredGeneration, ThreeWindowsOneFailingKeepsTheOtherTwo) {
  // The answers meet the windows in order: s1 gets "one", s2 gets the 500 and s3 gets "three". The
  // failed window loses its content without shifting the citations of the others.
  provider_.script({{200, window_reply("one")}, {500, "busy"}, {200, window_reply("three")}});
  auto result = windowed(provider_.call(llm::LLMProvider::OpenAI), 1);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_THAT(block_texts(*result), ElementsAre("Summary:one@s1", "Summary:three@s3"));
  ASSERT_EQ(result->draft.action_items.size(), 2u);
  EXPECT_EQ(result->draft.action_items[0].source_chunk_id, "s1");
  EXPECT_EQ(result->draft.action_items[1].source_chunk_id, "s3");
  EXPECT_EQ(result->draft.draft.sections.size(), tmpl_.sections.size()) << "every template section stays";
  EXPECT_TRUE(log_.contains("structured windowed pass failed for a window: LLM API request failed with HTTP status 500"));
}

TEST_F(StructuredGeneration, WindowedFailuresThatYieldNoDraft) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string error;
  };
  // The two errors are distinct. In the first case no window answered, and the message counts
  // them. In the second two windows answered, but an action item alone and plain text give no
  // block, so the draft is refused although it has a task.
  const std::vector<Case> cases = {
      {"all failing", {{500, "a"}, {500, "b"}, {500, "c"}}, "windowed structured generation failed: all 3 window(s) failed"},
      {"action items only",
       {{200, "<action_items>[{\"text\":\"Only a task\"}]</action_items>"}, {500, "b"}, {200, "nothing here"}},
       "windowed structured generation produced no blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider p;
    p.script(c.answers);
    auto result = windowed(p.call(llm::LLMProvider::OpenAI), 1);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(p.requests().size(), 3u);
  }
}

TEST_F(StructuredGeneration, CancelInTheSecondWindowSendsNoLaterWindow) {
  std::stop_source run;
  pelko::testing::HttpServer* server = &provider_.server();
  // The hook runs after the second request was recorded and before its answer is written. It stops
  // the run and then holds the answer back, so the cancellation arrives while the client is
  // waiting for that window.
  provider_.script({{200, window_reply("one")},
                    {200, window_reply("two"),
                     [&run, server] {
                       run.request_stop();
                       server->wait_for_stop(std::chrono::seconds(10));
                     }},
                    {200, window_reply("three")}});
  CompletionCall call = provider_.call(llm::LLMProvider::OpenAI);
  call.inputs.cancel = run.get_token();
  auto result = windowed(call, 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "Summary generation was cancelled");
  // Two recorded requests mean the third window was not asked for. The first window's good reply
  // is not returned as a partial draft.
  EXPECT_EQ(provider_.requests().size(), 2u);
}

TEST_F(StructuredGeneration, ProviderTextSayingCancelledIsNotTheRunsCancellation) {
  // The json_object mode uses up both unreadable replies, the attempt and its retry, and the 500
  // falls to the one window of this single segment. The word in its text must not set the flag,
  // which follows the run's token.
  provider_.script({{200, "not json"}, {200, "not json"}, {500, "request cancelled upstream"}});
  auto result = generate(provider_.call(llm::LLMProvider::CustomOpenAI), 100000, {kSegments[0]});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "windowed structured generation failed: all 1 window(s) failed");
}

TEST_F(StructuredGeneration, CancelledBeforeTheFirstAttemptStopsTheLadder) {
  std::stop_source run;
  // The run is stopped before the call, and a request sent in spite of that would be recorded even
  // with no script, so the empty list proves that no mode reached the server.
  run.request_stop();
  CompletionCall call = provider_.call(llm::LLMProvider::OpenAI);
  call.inputs.cancel = run.get_token();
  auto result = generate(call, 100000);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace pelko::summary
