// The summary run with the structured generation installed, against the real
// database and a scripted provider on this machine: how each way of ending
// leaves the process row, the draft and the cancellation registry; the token
// budget per provider; and the retried final writes.

#include "summary/service/structured_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"
#include "summary/service/cancellation.hpp"
#include "summary/structured/scripted_provider.hpp"
#include "support/http_server.hpp"

namespace pelko::summary {
namespace {

namespace repo = database::repositories;

const std::string kOld = R"({"markdown":"old"})";

// One JSON reply that cites the first segment, with one action item.
std::string draft_reply(const std::string& segment) {
  return R"({"sections":[{"title":"Summary","blocks":[{"type":"bullet","content":"We ship on Friday","source_chunk_id":")" +
         segment + R"("}]}],"action_items":[{"text":"Bo checks the installer","source_chunk_id":")" + segment +
         R"(","assignee":"Bo"}]})";
}

std::size_t lines_with(const log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class StructuredRunTest : public repo::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    provider_ = std::make_unique<ScriptedProvider>();
    std::vector<repo::TranscriptSegment> segs = {
        {"s0", "We ship on Friday.", "00:00", 0.0, 1.0, 1.0},
        {"s1", "Bo checks the installer.", "00:01", 1.0, 2.0, 1.0},
    };
    meeting_ = repo::TranscriptsRepository::save_transcript(pool(), a_, "Sync", segs, std::nullopt).value();
    ids_ = segment_ids_of(meeting_);
    // The run starts from a pending row of its own that backed up an earlier result.
    auto registered = runs_->try_register(meeting_);
    ASSERT_TRUE(registered);
    run_ = std::move(*registered);
    ASSERT_TRUE(repo::SummaryProcessesRepository::create_or_reset_process(pool(), a_, meeting_, run_.id));
    exec("UPDATE summary_processes SET result = '" + kOld + "', result_backup = '" + kOld + "' WHERE meeting_id = '" +
         meeting_ + "'");
    ASSERT_TRUE(repo::SettingsRepository::save_api_key(pool(), a_, manager_->credentials(), "openai", "sk-test"));
  }

  SummaryRunInputs inputs(std::string provider = "openai", std::string template_id = "standard_meeting") {
    return {.meeting_id = meeting_, .provider = std::move(provider), .model_name = "gpt-test",
            .template_id = std::move(template_id)};
  }

  // Runs to its end on this thread.
  void run(const SummaryRunInputs& in) {
    StructuredRunEnvironment env;
    env.state = [this] { return std::make_shared<database::AppState>(database::AppState{manager_}); };
    env.llm = provider_->call(llm::LLMProvider::OpenAI).settings;
    start_summary_run(manager_->pool(), a_, in, structured_summary_generation(std::move(env)),
                      [](std::function<void()> task) { task(); }, runs_, run_);
  }

  std::optional<std::string> column(const std::string& name) {
    return text("SELECT " + name + " FROM summary_processes WHERE meeting_id = '" + meeting_ + "'");
  }

  // Fresh with every database, so its requests are those of one case.
  void TearDown() override {
    runs_->unregister(meeting_, run_);  // a case whose run never started
    RepositoryTest::TearDown();
  }

  std::unique_ptr<ScriptedProvider> provider_;
  std::string meeting_;
  std::vector<std::string> ids_;
  RegisteredRun run_;
  std::shared_ptr<SummaryRuns> runs_ = std::make_shared<SummaryRuns>();
};

TEST_F(StructuredRunTest, ADraftIsStoredAndTheProcessCompletesWithItsMarkdown) {
  provider_->script({{200, draft_reply(ids_[0])}});
  log::Capture capture;
  run(inputs());

  ASSERT_EQ(column("status"), "completed") << column("error").value_or("");
  // Every section of the template stays, also those the draft left empty.
  EXPECT_EQ(column("result"),
            R"({"markdown":"## Summary\n- We ship on Friday\n\n## Key Decisions\n\n## Action Items\n\n)"
            R"(## Discussion Highlights"})");
  EXPECT_EQ(count("SELECT chunk_count FROM summary_processes WHERE meeting_id = '" + meeting_ + "'"), 1);
  EXPECT_FALSE(column("result_backup"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = '" + meeting_ +
                  "' AND model = 'gpt-test' AND template_id = 'standard_meeting' AND status = 'draft'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE meeting_id = '" + meeting_ + "'"), 1);
  ASSERT_EQ(provider_->requests().size(), 1u);
  EXPECT_EQ(provider_->requests()[0].response_format_type, "json_schema");
  EXPECT_TRUE(runs_->cancel(meeting_).empty()) << "the run's token outlived it";
  EXPECT_TRUE(capture.contains("Starting background processing for meeting_id: "));
}

// Every way of failing leaves the row failed with the earlier result back,
// no draft, and no registered token.
TEST_F(StructuredRunTest, FailuresAreRecordedWithTheEarlierResultRestored) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string provider;
    std::string template_id;
    std::string error;  // the stored error starts with this
    bool asks_the_model = false;
  };
  const std::vector<Case> cases = {
      {"unreadable redaction settings", [this] { exec("ALTER TABLE settings DROP COLUMN redactionConfig"); }, "openai",
       "standard_meeting", "Failed to load redaction configuration: "},
      {"unknown provider", {}, "mistral", "standard_meeting", "Unsupported LLM provider: mistral"},
      {"no key", {}, "groq", "standard_meeting", "API key not found for groq"},
      {"unknown template", {}, "openai", "no_such_template",
       "Failed to load template 'no_such_template': Template 'no_such_template' not found. Available templates: "},
      {"generation failed", [this] { provider_->script({{500, "upstream secret detail"}, {500, "x"}, {500, "y"}}); },
       "openai", "standard_meeting", std::string(kStructuredGenerationFailed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh database per case
    SetUp();
    if (c.arrange) c.arrange();
    log::Capture capture;
    run(inputs(c.provider, c.template_id));
    EXPECT_EQ(column("status"), "failed");
    EXPECT_TRUE(column("error").value_or("").starts_with(c.error)) << column("error").value_or("<none>");
    EXPECT_EQ(column("result"), kOld);
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
    EXPECT_EQ(provider_->requests().empty(), !c.asks_the_model);
    EXPECT_TRUE(runs_->cancel(meeting_).empty()) << "the run's token outlived it";
    if (c.asks_the_model) {
      EXPECT_TRUE(capture.contains("source-linked draft generation failed; legacy summary fallback is disabled"));
      EXPECT_EQ(lines_with(capture, "upstream secret detail"), 0u) << "the reason is logged by its length only";
    }
  }
}

TEST_F(StructuredRunTest, ACancelDuringTheRequestEndsTheProcessCancelled) {
  pelko::testing::HttpServer* server = &provider_->server();
  const std::string meeting = meeting_;
  provider_->script({{200, draft_reply(ids_[0]), [server, meeting, runs = runs_] {
                       EXPECT_FALSE(runs->cancel(meeting).empty());
                       server->wait_for_stop(std::chrono::seconds(10));
                     }}});
  run(inputs());
  EXPECT_EQ(column("status"), "cancelled");
  EXPECT_EQ(column("result"), kOld);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
}

// A final write the database refuses is tried again a bounded number of times;
// a completion that cannot be written ends as a failure instead of leaving the
// row pending, and when even that is refused the run still ends.
TEST_F(StructuredRunTest, RefusedFinalWritesAreRetriedThenTheRunEnds) {
  struct Case {
    std::string refused;  // the statuses the database refuses to write
    std::string status;
    std::size_t retry_warnings;
  };
  const Case cases[] = {
      {"'completed'", "failed", static_cast<std::size_t>(kEndWriteAttempts - 1)},
      {"'completed', 'failed'", "PENDING", static_cast<std::size_t>(2 * (kEndWriteAttempts - 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    TearDown();
    SetUp();
    exec("CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON summary_processes WHEN NEW.status IN (" + c.refused +
         ") BEGIN SELECT RAISE(ABORT, 'injected write failure'); END");
    provider_->script({{200, draft_reply(ids_[0])}});
    log::Capture capture;
    run(inputs());
    EXPECT_EQ(column("status"), c.status);
    EXPECT_EQ(lines_with(capture, "failed (attempt "), c.retry_warnings);
    if (c.status == "failed") {
      EXPECT_TRUE(column("error").value_or("").starts_with("Failed to save summary: ")) << column("error").value_or("");
      EXPECT_NE(column("error").value_or("").find("injected write failure"), std::string::npos);
      EXPECT_EQ(column("result"), kOld);
    } else {
      EXPECT_TRUE(capture.contains("Failed to update DB status to failed for "));
    }
    // The draft itself was stored before the process row was written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 1);
  }
}

// The token budget per provider, from the context window the lookups give.
TEST(TokenThreshold, Table) {
  struct Case {
    std::string name;
    llm::LLMProvider provider;
    std::string model;
    std::uint64_t expected;
  };
  ContextLookups lookups;
  lookups.builtin = [](std::string_view model) -> std::optional<std::uint32_t> {
    if (model == "tiny") return 200;
    if (model == "margin") return 300;
    if (model == "big") return 32768;
    return std::nullopt;
  };
  lookups.ollama = [](const std::optional<std::string>&, std::string_view model) -> Result<std::uint64_t> {
    if (model == "llama3") return 8192;
    if (model == "small") return 100;
    return fail(std::string("Could not connect to the configured Ollama server"));
  };
  const Case cases[] = {
      {"built-in below the margin", llm::LLMProvider::BuiltInAI, "tiny", 0},
      {"built-in at the margin", llm::LLMProvider::BuiltInAI, "margin", 0},
      {"built-in", llm::LLMProvider::BuiltInAI, "big", 32468},
      {"built-in unknown", llm::LLMProvider::BuiltInAI, "nobody", 1748},
      {"ollama", llm::LLMProvider::Ollama, "llama3", 7892},
      {"ollama below the margin", llm::LLMProvider::Ollama, "small", 0},
      {"ollama metadata error", llm::LLMProvider::Ollama, "gone", 4000},
      {"openai", llm::LLMProvider::OpenAI, "gpt", 100000},
      {"claude", llm::LLMProvider::Claude, "c", 100000},
      {"groq", llm::LLMProvider::Groq, "g", 100000},
      {"openrouter", llm::LLMProvider::OpenRouter, "o", 100000},
      {"custom", llm::LLMProvider::CustomOpenAI, "tiny", 100000},
  };
  for (const auto& c : cases) {
    llm::ProviderConfig config;
    config.provider = c.provider;
    config.model = c.model;
    EXPECT_EQ(token_threshold(config, lookups), c.expected) << c.name;
  }
}

// The standard lookups: the built-in catalogue, and the Ollama server asked
// once through the runs' own cache.
TEST(TokenThreshold, StandardLookupsReadTheCatalogueAndTheOllamaServer) {
  int shows = 0;
  pelko::testing::HttpServer ollama([&shows](httplib::Server& s) {
    s.Post("/api/show", [&shows](const httplib::Request&, httplib::Response& r) {
      ++shows;
      r.set_content(R"({"modelfile":"","details":{"family":"llama","parameter_size":"8B"},"model_info":{"llama.context_length":8192}})",
                    "application/json");
    });
  });
  llm::ProviderConfig config;
  config.provider = llm::LLMProvider::Ollama;
  config.model = "llama3-run-test";
  config.ollama_endpoint = ollama.url("");
  const auto lookups = ContextLookups::standard(std::make_shared<ollama::OllamaMetadataCache>());
  EXPECT_EQ(token_threshold(config, lookups), 7892u);
  EXPECT_EQ(token_threshold(config, lookups), 7892u);
  EXPECT_EQ(shows, 1) << "the second run reads the cache";

  ollama.stop();
  config.model = "other-model";
  EXPECT_EQ(token_threshold(config, lookups), 4000u);  // nothing answers

  config.provider = llm::LLMProvider::BuiltInAI;
  config.model = "gemma3:1b";
  EXPECT_EQ(token_threshold(config, lookups), 32468u);
}

}  // namespace
}  // namespace pelko::summary
