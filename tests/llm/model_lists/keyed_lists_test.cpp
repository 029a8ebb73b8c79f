// The keyed providers' model lists (OpenAI, Groq, Anthropic) against stand-in
// servers on 127.0.0.1: the filters, the key choice, the 300-second cache on
// a test clock, the fall-back lists and the log lines of every failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/anthropic/models.hpp"
#include "llm/groq/models.hpp"
#include "llm/openai/models.hpp"
#include "platform/base/log.hpp"
#include "support/http_server.hpp"

namespace pelko::summary {
namespace {

using namespace std::chrono_literals;
using anthropic::AnthropicModel;
using groq::GroqModel;
using openai::OpenAIModel;
using Clock = std::chrono::steady_clock;

// A monotonic clock the test moves by hand.
struct TestClock {
  std::shared_ptr<std::atomic<Clock::time_point>> now =
      std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point(std::chrono::hours(1)));
  llm::MonotonicClock fn() const {
    return [now = now] { return now->load(); };
  }
  void advance(std::chrono::milliseconds by) { now->store(now->load() + by); }
};

// A server's address without a path, as a provider's base address.
std::string base_of(const testing::HttpServer& server) {
  std::string url = server.url("");
  url.pop_back();
  return url;
}

// A provider's models endpoint: answers with the status and body set last,
// and writes down every request's key headers.
class StandIn {
 public:
  explicit StandIn(std::string path) : path_(std::move(path)) {
    server_.server().Get(path_, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      authorization_ = req.get_header_value("Authorization");
      api_key_ = req.get_header_value("x-api-key");
      version_ = req.get_header_value("anthropic-version");
      res.status = status_;
      if (status_ == 301) res.set_header("Location", path_ + "?moved");
      res.set_content(body_, "application/json");
    });
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string base() const { return base_of(server_); }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  std::string api_key() const {
    std::lock_guard lock(mutex_);
    return api_key_;
  }
  std::string version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"data": []})";
  int requests_ = 0;
  std::string authorization_;
  std::string api_key_;
  std::string version_;
  testing::HttpServer server_;
};

llm::StoredKeyLookup no_stored_key(int* calls = nullptr) {
  return [calls]() -> Result<std::optional<std::string>> {
    if (calls) ++*calls;
    return std::optional<std::string>();
  };
}

llm::StoredKeyLookup stored_key(std::string key) {
  return [key]() -> Result<std::optional<std::string>> { return std::optional<std::string>(key); };
}

std::vector<std::string> ids_of(const auto& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// The records at warning level and above, as "LEVEL message".
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level <= log::Level::Warn) out.push_back(r.message);
  }
  return out;
}

std::string openai_item(const std::string& id) {
  return R"({"id": ")" + id + R"(", "object": "model", "created": 1, "owned_by": "system"})";
}

std::string openai_reply(const std::vector<std::string>& ids) {
  std::string items;
  for (const auto& id : ids) items += (items.empty() ? "" : ",") + openai_item(id);
  return R"({"object": "list", "data": [)" + items + "]}";
}

TEST(ModelListFilters, OpenAIKeepsChatModelsByPrefixAndExcludedWords) {
  const struct {
    const char* id;
    bool chat;
  } cases[] = {
      {"gpt-4o", true},
      {"GPT-4O-Mini", true},
      {"gpt-image-1", true},
      {"o1-preview", true},
      {"o3-mini", true},
      {"o4-mini-2025-04-16", true},
      {"chatgpt-4o-latest", true},
      {"o1", false},
      {"o3", false},
      {"o4", false},
      {"gpt-4o-realtime-preview", false},
      {"gpt-4o-audio-preview", false},
      {"gpt-3.5-turbo-instruct", false},
      {"gpt-4o-mini-tts", false},
      {"GPT-4O-TRANSCRIBE-AUDIO", false},
      {"text-embedding-3-small", false},
      {"davinci-002", false},
      {"babbage-002", false},
      {"dall-e-3", false},
      {"whisper-1", false},
      {"tts-1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openai::is_openai_chat_model(c.id), c.chat) << c.id;
}

TEST(ModelListFilters, GroqDropsSpeechEmbeddingGuardAndToolUseModels) {
  const struct {
    const char* id;
    bool chat;
  } cases[] = {
      {"llama-3.3-70b-versatile", true},
      {"meta-llama/llama-4-scout-17b-16e-instruct", true},
      {"openai/gpt-oss-120b", true},
      {"qwen/qwen3-32b", true},
      {"whisper-large-v3", false},
      {"distil-WHISPER-large-v3-en", false},
      {"nomic-embed-text-v1.5", false},
      {"text-embedding-ada", false},
      {"meta-llama/llama-guard-4-12b", false},
      {"Llama-Prompt-GUARD-2-86m", false},
      {"llama3-groq-70b-8192-tool-use-preview", false},
  };
  for (const auto& c : cases) EXPECT_EQ(groq::is_groq_chat_model(c.id), c.chat) << c.id;
}

TEST(ModelListFilters, RepliesAreReadStrictlyAndFilteredInOrder) {
  // Reply order and duplicates are kept; the id keeps its letter case.
  auto openai = openai::read_openai_chat_models(openai_reply({"o3", "GPT-4O", "whisper-1", "gpt-4o", "GPT-4O"}));
  ASSERT_TRUE(openai) << openai.error().long_form();
  EXPECT_EQ(ids_of(*openai), (std::vector<std::string>{"GPT-4O", "gpt-4o", "GPT-4O"}));

  const struct {
    const char* why;
    const char* body;
  } unreadable[] = {
      {"not JSON", "<html>"},
      {"no data", R"({"object": "list"})"},
      {"data not an array", R"({"data": {}})"},
      {"item without owned_by", R"({"data": [{"id": "gpt-4o", "object": "model"}]})"},
      {"owned_by null", R"({"data": [{"id": "gpt-4o", "object": "model", "owned_by": null}]})"},
      {"id a number", R"({"data": [{"id": 4, "object": "model", "owned_by": "x"}]})"},
      {"key twice", R"({"data": [], "data": []})"},
  };
  for (const auto& u : unreadable) EXPECT_FALSE(openai::read_openai_chat_models(u.body)) << u.why;

  // Groq's owner is optional; null and absent read as none.
  auto groq = groq::read_groq_chat_models(
      R"({"data": [{"id": "a", "object": "model"}, {"id": "b", "object": "model", "owned_by": null},
                   {"id": "c", "object": "model", "owned_by": "Meta"}, {"id": "whisper", "object": "model"}]})");
  ASSERT_TRUE(groq) << groq.error().long_form();
  EXPECT_EQ(*groq, (std::vector<GroqModel>{{"a", std::nullopt}, {"b", std::nullopt}, {"c", "Meta"}}));
  EXPECT_FALSE(groq::read_groq_chat_models(R"({"data": [{"id": "a"}]})"));

  // Anthropic keeps ids that start with claude- in any letter case.
  auto claude = anthropic::read_anthropic_chat_models(
      R"({"data": [{"id": "Claude-X", "display_name": "X", "created_at": "2025-01-01T00:00:00Z"},
                   {"id": "claude-y", "display_name": null}, {"id": "claude"}, {"id": "gpt-4o"},
                   {"id": "claude-z", "type": "model"}]})");
  ASSERT_TRUE(claude) << claude.error().long_form();
  EXPECT_EQ(*claude, (std::vector<AnthropicModel>{{"Claude-X", "X"}, {"claude-y", std::nullopt}, {"claude-z", std::nullopt}}));
  EXPECT_FALSE(anthropic::read_anthropic_chat_models(R"({"data": [{"display_name": "no id"}]})"));
  EXPECT_FALSE(anthropic::read_anthropic_chat_models(R"({"models": []})"));
  EXPECT_FALSE(anthropic::read_anthropic_chat_models(R"({"data": [{"id": "claude-a", "created_at": 5}]})"));
}

TEST(ModelListFilters, FallbackListsAndTheirJson) {
  auto openai = openai::openai_fallback_models();
  ASSERT_EQ(openai.size(), 23u);
  EXPECT_EQ(openai.front().id, "gpt-5");
  EXPECT_EQ(openai[18].id, "gpt-4-0125-Preview");
  EXPECT_EQ(openai[20].id, "gpt-4-1106-Preview");
  EXPECT_EQ(openai.back().id, "gpt-3.5-turbo-1106");
  EXPECT_EQ(openai::to_json({{"gpt-5"}}).dump(), R"([{"id":"gpt-5"}])");

  EXPECT_EQ(groq::to_json(groq::groq_fallback_models()).dump(), R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])");

  EXPECT_EQ(ids_of(anthropic::anthropic_fallback_models()),
            (std::vector<std::string>{"claude-sonnet-4-5-20250929", "claude-haiku-4-5-20251001",
                                      "claude-opus-4-1-20250805", "claude-sonnet-4-20250514"}));
  EXPECT_EQ(anthropic::to_json({{"claude-a", std::nullopt}, {"claude-b", "B"}}).dump(),
            R"([{"id":"claude-a","display_name":null},{"id":"claude-b","display_name":"B"}])");
}

TEST(KeyedModelLists, ASuccessfulFetchIsServedFor300SecondsWhateverTheKey) {
  StandIn provider("/v1/models");
  provider.answer(200, openai_reply({"gpt-4o", "o3", "text-embedding-3-large", "o3-mini"}));
  TestClock clock;
  llm::ModelListCache<OpenAIModel> cache(clock.fn());
  const auto list = openai::openai_model_list(provider.base());
  log::Capture capture;

  // A key with white space around it is sent trimmed.
  auto first = llm::list_provider_models(list, std::string(" \tsk-first \n"), no_stored_key(), cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"gpt-4o", "o3-mini"}));
  EXPECT_EQ(provider.requests(), 1);
  EXPECT_EQ(provider.authorization(), "Bearer sk-first");
  EXPECT_TRUE(capture.contains("Fetching OpenAI models from API..."));
  EXPECT_TRUE(capture.contains("Fetched 2 OpenAI models from API"));

  // Another key, 299.9 seconds later: the cached list, nothing sent.
  provider.answer(200, openai_reply({"gpt-5"}));
  clock.advance(299'900ms);
  auto cached = llm::list_provider_models(list, std::string("sk-second"), no_stored_key(), cache);
  ASSERT_TRUE(cached);
  EXPECT_EQ(ids_of(*cached), (std::vector<std::string>{"gpt-4o", "o3-mini"}));
  EXPECT_EQ(provider.requests(), 1);
  EXPECT_TRUE(capture.contains("Returning cached OpenAI models (2 models)"));

  // At 300 seconds the provider is asked again, and the new list is kept.
  clock.advance(100ms);
  auto refreshed = llm::list_provider_models(list, std::string("sk-second"), no_stored_key(), cache);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(ids_of(*refreshed), std::vector<std::string>{"gpt-5"});
  EXPECT_EQ(provider.requests(), 2);
  EXPECT_EQ(provider.authorization(), "Bearer sk-second");
  EXPECT_EQ(ids_of(*cache.fresh()), std::vector<std::string>{"gpt-5"});

  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

TEST(KeyedModelLists, WithoutAnyKeyTheFallbackComesBackUnaskedEvenBesideAFreshCache) {
  StandIn provider("/v1/models");
  provider.answer(200, openai_reply({"gpt-4o"}));
  TestClock clock;
  llm::ModelListCache<OpenAIModel> cache(clock.fn());
  const auto list = openai::openai_model_list(provider.base());
  ASSERT_TRUE(llm::list_provider_models(list, std::string("sk-a"), no_stored_key(), cache));
  ASSERT_EQ(provider.requests(), 1);

  log::Capture capture;
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(" \t\u00a0")}) {
    int lookups = 0;
    auto models = llm::list_provider_models(list, key, no_stored_key(&lookups), cache);
    ASSERT_TRUE(models);
    EXPECT_EQ(*models, openai::openai_fallback_models());
    EXPECT_EQ(lookups, 1);
  }
  EXPECT_EQ(provider.requests(), 1);
  EXPECT_TRUE(capture.records().empty());

  // A key passed in means the store is not asked.
  int lookups = 0;
  ASSERT_TRUE(llm::list_provider_models(list, std::string("sk-b"), no_stored_key(&lookups), cache));
  EXPECT_EQ(lookups, 0);
}

TEST(KeyedModelLists, AStoredKeyIsUsedAsStoredAndAStoreFailureIsTheOnlyError) {
  StandIn provider("/openai/v1/models");
  provider.answer(200, R"({"data": [{"id": "llama-3.3-70b-versatile", "object": "model", "owned_by": "Meta"}]})");
  llm::ModelListCache<GroqModel> cache;
  const auto list = groq::groq_model_list(provider.base());

  auto models = llm::list_provider_models(list, std::string("   "), stored_key("gsk-stored"), cache);
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<GroqModel>{{"llama-3.3-70b-versatile", "Meta"}}));
  EXPECT_EQ(provider.authorization(), "Bearer gsk-stored");

  const llm::StoredKeyLookup broken = []() -> Result<std::optional<std::string>> {
    return fail(std::string("the keyring is locked"));
  };
  log::Capture capture;
  const std::string nowhere = "http://127.0.0.1:1";
  llm::ModelListCache<OpenAIModel> openai_cache;
  llm::ModelListCache<GroqModel> groq_cache;
  llm::ModelListCache<AnthropicModel> anthropic_cache;
  EXPECT_EQ(llm::list_provider_models(openai::openai_model_list(nowhere), std::nullopt, broken, openai_cache)
                .error()
                .message(),
            "Could not access the stored OpenAI credential");
  EXPECT_EQ(
      llm::list_provider_models(groq::groq_model_list(nowhere), std::string(" "), broken, groq_cache).error().message(),
      "Could not access the stored Groq credential");
  EXPECT_EQ(llm::list_provider_models(anthropic::anthropic_model_list(nowhere), std::nullopt, broken, anthropic_cache)
                .error()
                .message(),
            "Could not access the stored Anthropic credential");
  // The store's own message is not logged.
  EXPECT_FALSE(capture.contains("locked"));
}

TEST(KeyedModelLists, AnthropicSendsItsKeyAndVersionHeaders) {
  StandIn provider("/v1/models");
  provider.answer(200, R"({"data": [{"id": "claude-opus-4-1-20250805", "display_name": "Claude Opus 4.1",
                                     "created_at": "2025-08-05T00:00:00Z", "type": "model"}], "has_more": false})");
  llm::ModelListCache<AnthropicModel> cache;
  auto models = llm::list_provider_models(anthropic::anthropic_model_list(provider.base()), std::string(" sk-ant "),
                                     no_stored_key(), cache);
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<AnthropicModel>{{"claude-opus-4-1-20250805", "Claude Opus 4.1"}}));
  EXPECT_EQ(provider.api_key(), "sk-ant");
  EXPECT_EQ(provider.version(), "2023-06-01");
  EXPECT_EQ(provider.authorization(), "");
}

// Every way a provider can fail gives the fall-back list, one warning and an
// untouched cache.
TEST(KeyedModelLists, ProviderFailuresGiveTheFallbackListAndOneWarning) {
  const struct {
    const char* why;
    int status;
    std::string body;
    std::string warning;
  } cases[] = {
      {"rejected key", 401, R"({"error": {"message": "Incorrect API key provided"}})",
       "OpenAI API returned status 401 Unauthorized. Using fallback models."},
      {"redirect not followed", 301, "", "OpenAI API returned status 301 Moved Permanently. Using fallback models."},
      {"server error", 500, "", "OpenAI API returned status 500 Internal Server Error. Using fallback models."},
      {"not JSON", 200, "<html>", "Failed to parse OpenAI response; using fallback"},
      {"item without owned_by", 200, R"({"data": [{"id": "gpt-4o", "object": "model"}]})",
       "Failed to parse OpenAI response; using fallback"},
      {"empty data", 200, R"({"data": []})", "No chat models returned from OpenAI API. Using fallback."},
      {"nothing left", 200, openai_reply({"o3", "whisper-1", "dall-e-3"}),
       "No chat models returned from OpenAI API. Using fallback."},
  };
  StandIn provider("/v1/models");
  const auto list = openai::openai_model_list(provider.base());
  for (const auto& c : cases) {
    provider.answer(c.status, c.body);
    llm::ModelListCache<OpenAIModel> cache;
    log::Capture capture;
    auto models = llm::list_provider_models(list, std::string("sk-a"), no_stored_key(), cache);
    ASSERT_TRUE(models) << c.why;
    EXPECT_EQ(*models, openai::openai_fallback_models()) << c.why;
    EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning}) << c.why;
    EXPECT_FALSE(cache.fresh()) << c.why;
  }

  // A failure after the entry expired leaves the expired entry where it was.
  TestClock clock;
  llm::ModelListCache<OpenAIModel> cache(clock.fn());
  provider.answer(200, openai_reply({"gpt-4o"}));
  ASSERT_TRUE(llm::list_provider_models(list, std::string("sk-a"), no_stored_key(), cache));
  clock.advance(301s);
  provider.answer(200, openai_reply({"o3"}));
  EXPECT_EQ(*llm::list_provider_models(list, std::string("sk-a"), no_stored_key(), cache), openai::openai_fallback_models());
  clock.advance(-2s);
  ASSERT_TRUE(cache.fresh());
  EXPECT_EQ(ids_of(*cache.fresh()), std::vector<std::string>{"gpt-4o"});
}

TEST(KeyedModelLists, UnreachableSlowAndUnsendableRequestsGiveTheFallbackList) {
  // A provider that says nothing for longer than the time-out.
  testing::HttpServer silent;
  silent.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    silent.wait_for_stop(10s);
    res.set_content("{}", "application/json");
  });
  // One that sends its head, then nothing.
  testing::HttpServer stalled;
  stalled.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    stalled.hang_after_headers(res, "application/json");
  });
  // One whose list never ends.
  testing::HttpServer endless;
  endless.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      const std::string item = R"({"id":"claude-3","type":"model"},)";
      sink.write(R"({"data":[)", 9);
      while (!endless.stopping() && sink.is_writable() && sink.write(item.data(), item.size())) {
      }
      return false;
    });
  });
  // A port nothing listens on.
  std::string closed;
  {
    testing::HttpServer gone;
    closed = base_of(gone);
  }

  const struct {
    const char* why;
    std::string base;
    std::string key;
    std::string warning;
  } cases[] = {
      {"no reply in time", base_of(silent), "sk-a", "Failed to fetch Anthropic models; using fallback"},
      {"body never ends", base_of(stalled), "sk-a", "Failed to parse Anthropic response; using fallback"},
      {"body beyond the limit", base_of(endless), "sk-a", "Failed to parse Anthropic response; using fallback"},
      {"connection refused", closed, "sk-a", "Failed to fetch Anthropic models; using fallback"},
      {"key not a header value", base_of(silent), "sk-a\r\nX-Injected: 1", "Failed to fetch Anthropic models; using fallback"},
  };
  for (const auto& c : cases) {
    auto list = anthropic::anthropic_model_list(c.base);
    list.request.timeout = 300ms;
    list.request.max_reply_bytes = 64 * 1024;
    llm::ModelListCache<AnthropicModel> cache;
    log::Capture capture;
    auto models = llm::list_provider_models(list, c.key, no_stored_key(), cache);
    ASSERT_TRUE(models) << c.why;
    EXPECT_EQ(*models, anthropic::anthropic_fallback_models()) << c.why;
    EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning}) << c.why;
    EXPECT_FALSE(cache.fresh()) << c.why;
  }
  silent.stop();
  stalled.stop();
  endless.stop();
}

}  // namespace
}  // namespace pelko::summary
