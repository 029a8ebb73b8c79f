// The model list against a stand-in Ollama server on 127.0.0.1: retries,
// time-outs, the reply's reading and the command-line fall-back.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "llm/ollama/model_list.hpp"
#include "support/http_server.hpp"

namespace pelko::ollama {
namespace {

using namespace std::chrono_literals;
using pelko::testing::HttpServer;
using testing::error_of;
using testing::FakeOllamaProgram;

// Exercises the model list at two levels: fetch_ollama_models, which makes the HTTP attempts, and
// get_ollama_models, which may go on to the `ollama` program. TagsServer counts requests and hands
// the handler the attempt's number, NotedPauses records the back-off waits without sleeping, and
// UnaskedCli shows whether the program was started. Together they let a test check how often the
// server was asked, how long the waits would have been and whether the fall-back was used.
// Handlers that wait for the server to stop need an explicit stop at the end of their test.
constexpr const char* kTags =
    R"({"models":[{"name":"llama3.2:latest","model":"llama3.2:latest","modified_at":"2026-11-20T10:00:00.123+01:00",)"
    R"("size":2019393189,"digest":"a80c","details":{"family":"llama"}},)"
    R"({"name":"tiny:1b","model":"tiny-id","modified_at":"x","size":1536}]})";

// A `ollama` program that must not be asked: it leaves a mark if it is.
struct UnaskedCli {
  // The mark is written next to the script itself, found through $0, so it lands in this object's
  // own folder. The exit status 1 makes the listing fail if the program is run after all.
  FakeOllamaProgram program{"touch \"$(dirname \"$0\")/asked\"; exit 1"};
  CliListing listing() const { return {.search_path = program.search_path()}; }
  bool asked() const { return std::filesystem::exists(program.file("asked")); }
};

// A stand-in server whose /api/tags answers with `respond` and counts requests.
struct TagsServer {
  // Declared before the server, so it is destroyed after it and a late handler can still count.
  std::atomic<int> requests{0};
  HttpServer server;
  explicit TagsServer(std::function<void(int nth, httplib::Response&)> respond) {
    server.server().Get("/api/tags", [this, respond](const httplib::Request&, httplib::Response& res) {
      // Passes on the count before it is raised, so the first request has number 0.
      respond(requests++, res);
    });
  }
  std::string endpoint() const { return server.url("").substr(0, server.url("").size() - 1); }
};

TEST(OllamaModelList, ListsTheServersModelsInOrder) {
  TagsServer tags([](int, httplib::Response& res) { res.set_content(kTags, "application/json"); });
  UnaskedCli cli;
  // A trailing slash and surrounding blanks name the same server.
  auto models = get_ollama_models("  " + tags.endpoint() + "/ ", {}, cli.listing());
  ASSERT_TRUE(models) << models.error();
  // The id is the reply's "model" field, not its name or digest. Sizes are divided by 1024 and
  // shown with one decimal: 1536 bytes is "1.5 KB" and 2019393189 bytes is "1.9 GB". The date is
  // passed on as text, so even "x" is accepted.
  const std::vector<OllamaModel> expected{
      {"llama3.2:latest", "llama3.2:latest", "1.9 GB", "2026-11-20T10:00:00.123+01:00"},
      {"tiny:1b", "tiny-id", "1.5 KB", "x"}};
  EXPECT_EQ(*models, expected);
  EXPECT_EQ(tags.requests, 1);
  EXPECT_FALSE(cli.asked());
}

TEST(OllamaModelList, AnEmptyListIsNoModelsWithoutAskingTheProgram) {
  TagsServer tags([](int, httplib::Response& res) { res.set_content(R"({"models":[]})", "application/json"); });
  UnaskedCli cli;
  // An empty list is a valid answer from the server, so it gives its own message and does not lead
  // to the fall-back.
  EXPECT_EQ(error_of(get_ollama_models(tags.endpoint(), {}, cli.listing())),
            "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");
  EXPECT_FALSE(cli.asked());
}

// Limits whose back-off waits are noted instead of slept.
struct NotedPauses {
  std::vector<std::chrono::milliseconds> waits;
  ModelListLimits limits(ModelListLimits base = {}) {
    // The function stores into this object, which therefore has to live until the fetch has
    // returned. The other limits in `base` are kept.
    base.pause = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    return base;
  }
};

// Failures that come back on every attempt: three requests, 300 ms and 600 ms apart.
TEST(OllamaModelList, RetriesTwiceThenNamesTheLastError) {
  const struct {
    const char* why;
    std::function<void(httplib::Response&)> respond;
    // Only the start of the text that follows the retry prefix; for the parse errors the rest is
    // left unchecked.
    const char* error;
  } cases[] = {
      {"server error", [](httplib::Response& res) { res.status = 500; },
       "Ollama server error: HTTP 500 Internal Server Error: Server returned an error"},
      {"redirect", [](httplib::Response& res) { res.set_redirect("/elsewhere", 301); },
       "Ollama server error: HTTP 301 Moved Permanently: Server returned an error"},
      {"model without size",
       [](httplib::Response& res) {
         res.set_content(R"({"models":[{"name":"a","model":"a","modified_at":"x"}]})", "application/json");
       },
       "Failed to parse server response: "},
      {"key twice",
       [](httplib::Response& res) { res.set_content(R"({"models":[],"models":[]})", "application/json"); },
       "Failed to parse server response: "},
      {"not JSON", [](httplib::Response& res) { res.set_content("<html>", "text/html"); },
       "Failed to parse server response: "},
  };
  for (const auto& c : cases) {
    TagsServer tags([&](int, httplib::Response& res) { c.respond(res); });
    NotedPauses pauses;
    // This level never starts the program and returns an error with a `timed_out` flag, which the
    // checks below need.
    auto models = fetch_ollama_models(tags.endpoint(), pauses.limits());
    ASSERT_FALSE(models) << c.why;
    EXPECT_FALSE(models.error().timed_out) << c.why;
    EXPECT_TRUE(models.error().text.starts_with(std::string("Failed after 2 retries: ") + c.error))
        << c.why << ": " << models.error().text;
    // The first attempt and two retries make three requests.
    EXPECT_EQ(tags.requests, 3) << c.why;
    // There is a wait only between attempts: two for three requests, and none after the last.
    EXPECT_EQ(pauses.waits, (std::vector{300ms, 600ms})) << c.why;
  }
}

TEST(OllamaModelList, A404IsNotRetriedAndFallsBackToTheProgram) {
  TagsServer tags([](int, httplib::Response& res) { res.status = 404; });
  FakeOllamaProgram program("printf 'NAME ID SIZE MODIFIED\\nmistral:7b f974a74358d6 4.1 GB 5 days ago\\n'");
  auto models = get_ollama_models(tags.endpoint(), {}, {.search_path = program.search_path()});
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, (std::vector<OllamaModel>{{"mistral:7b", "f974a74358d6", "4.1 GB", "5 days ago"}}));
  // A single request: a 404 is final for the HTTP side, unlike the 500 above.
  EXPECT_EQ(tags.requests, 1);

  // An empty folder as the search path, so the fall-back fails as well and the error has to carry
  // both reasons.
  pelko::testing::TempDir nowhere("pelko-no-ollama");
  auto both = get_ollama_models(tags.endpoint(), {}, {.search_path = nowhere.path().string()});
  EXPECT_TRUE(error_of(both).starts_with(
      "Ollama server error: HTTP 404 Not Found: Server returned an error\n\nAlso tried CLI: Network error: Ollama CLI "
      "not found or not in PATH: "))
      << error_of(both);
  // One from the first call and one from this one, so a failing program does not bring the server
  // another request.
  EXPECT_EQ(tags.requests, 2);
}

TEST(OllamaModelList, ARefusedConnectionIsTriedThreeTimes) {
  std::string endpoint;
  {
    // Takes a port and gives it back at the end of the block, so each attempt below is refused at
    // once.
    HttpServer gone;
    endpoint = gone.url("").substr(0, gone.url("").size() - 1);
  }
  NotedPauses pauses;
  auto models = fetch_ollama_models(endpoint, pauses.limits());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().text,
            "Failed after 2 retries: Network error: Cannot connect to the configured server. Please check your "
            "connection and endpoint URL.");
  EXPECT_EQ(pauses.waits, (std::vector{300ms, 600ms}));
}

TEST(OllamaModelList, AnAttemptPastItsLimitIsRetried) {
  // The first request gets no answer until the server stops; the retry does.
  TagsServer* self = nullptr;
  TagsServer tags([&](int nth, httplib::Response& res) {
    // Holds only the first request. The server has to answer the retry while this handler is still
    // waiting.
    if (nth == 0) self->server.wait_for_stop(1h);
    res.set_content(kTags, "application/json");
  });
  // The handler reaches the server through this pointer, so it has to be set before the first
  // request is made.
  self = &tags;
  NotedPauses pauses;
  // The retry's answer must come within the attempt's limit on a busy
  // machine too.
  auto models = fetch_ollama_models(tags.endpoint(), pauses.limits({.attempt = 1500ms, .overall = 1h}));
  ASSERT_TRUE(models) << models.error().text;
  EXPECT_EQ(models->size(), 2u);
  EXPECT_EQ(tags.requests, 2);
  // One wait, the first of the two: the retry succeeded, so the 600 ms was never needed. The
  // overall limit of an hour cannot be what ended the first attempt.
  EXPECT_EQ(pauses.waits, (std::vector{300ms}));
  // Frees the first handler, which would otherwise hold on for up to an hour.
  tags.server.stop();
}

TEST(OllamaModelList, AServerThatNeverAnswersEndsAtTheOverallLimitWithoutTheProgram) {
  TagsServer* self = nullptr;
  TagsServer tags([&](int, httplib::Response& res) {
    self->server.wait_for_stop(1h);
    res.status = 500;
  });
  self = &tags;
  UnaskedCli cli;
  // The first attempt runs out, then the back-off, and the overall limit cuts
  // the second attempt short.
  auto models = get_ollama_models(tags.endpoint(), {.attempt = 1s, .overall = 1500ms, .backoff = {100ms, 100ms}},
                                  cli.listing());
  // The "5 seconds" is fixed wording and does not follow `overall`, which is 1500 ms here.
  EXPECT_EQ(error_of(models), "Request timed out after 5 seconds. Please check if the Ollama server is running.");
  // The first attempt takes 1000 ms and the wait 100 ms, so the second starts at about 1100 ms and
  // has some 400 ms left before the limit.
  EXPECT_EQ(tags.requests, 2);
  // A time-out ends the listing without the fall-back, even though the server is on this machine.
  EXPECT_FALSE(cli.asked());
  tags.server.stop();
}

TEST(OllamaModelList, EndpointsRefusedOrRemoteNeverReachTheProgram) {
  UnaskedCli cli;
  // The endpoint rule's own text is set between "Invalid endpoint: " and the advice about the URL
  // format.
  EXPECT_EQ(error_of(get_ollama_models("http://example.com:11434", {}, cli.listing())),
            "Invalid endpoint: Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback. Please check "
            "the URL format.");
  EXPECT_EQ(error_of(get_ollama_models("not a url", {}, cli.listing())),
            "Invalid endpoint: Endpoint must be a valid absolute URL. Please check the URL format.");
  // 0.0.0.0 is not this machine by the local rule, though connecting to it
  // reaches it: the failure is the fetch's alone.
  auto remote = get_ollama_models("https://0.0.0.0:1", {.backoff = {1ms, 1ms}}, cli.listing());
  EXPECT_TRUE(error_of(remote).starts_with("Failed after 2 retries: Network error: ")) << error_of(remote);
  // A failure at an endpoint that is not local is returned as it is: the models installed here
  // would say nothing about that server.
  EXPECT_EQ(error_of(remote).find("Also tried CLI"), std::string::npos);
  EXPECT_FALSE(cli.asked());
}

TEST(OllamaModelList, NoEndpointAsksTheDefaultServerThenTheProgram) {
  // Only meaningful where no Ollama server runs on this machine.
  {
    auto probe = fetch_ollama_models(std::nullopt, {.attempt = 1s, .overall = 2s, .backoff = {1ms, 1ms}});
    // Continues only if the connection was refused. An answer, a time-out or any other error means
    // that something may be using the default port, and the test is skipped.
    if (probe || probe.error().text.find("Cannot connect") == std::string::npos) GTEST_SKIP() << "a server answers";
  }
  FakeOllamaProgram program("printf 'NAME ID SIZE MODIFIED\\ngemma:2b b50d6c999e59 1.7 GB 2 weeks ago\\n'");
  // No endpoint and one made only of blanks both mean the default server. That server is local by
  // the endpoint rule, so the program is asked after the refused attempts.
  for (const std::optional<std::string>& endpoint : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto models = get_ollama_models(endpoint, {.backoff = {1ms, 1ms}}, {.search_path = program.search_path()});
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->at(0).name, "gemma:2b");
  }
}

}  // namespace
}  // namespace pelko::ollama
