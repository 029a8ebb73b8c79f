// Pulling and deleting models against a stand-in Ollama server on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "llm/ollama/pull.hpp"
#include "llm/ollama/pull_stream.hpp"
#include "support/http_server.hpp"

namespace pelko::ollama {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelko::testing::HttpServer;
using testing::error_of;

// The events one pull sent, in order, as "event payload" lines.
class Events {
 public:
  // The returned function holds a bare pointer to this object, so an Events must outlive the pulls
  // that use its emitter. Pushing takes the lock because a pull may run on another thread while
  // the test polls seen(). dump() writes an nlohmann object's keys in alphabetical order, and the
  // expected strings below are spelled to match.
  EmitEvent emitter() {
    return [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mutex_);
      seen_.push_back(event + " " + payload.dump());
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Cuts off the last character of url(""), whatever it is, so the result is right only while that
// character is the root slash.
std::string endpoint_of(const HttpServer& server) {
  const std::string url = server.url("");
  return url.substr(0, url.size() - 1);
}

std::string progress(int p) { return R"(ollama-model-download-progress {"modelName":"llama3.2:latest","progress":)" + std::to_string(p) + "}"; }
const std::string kComplete = R"(ollama-model-download-complete {"modelName":"llama3.2:latest"})";
// The text goes in unescaped, so this equals the dumped payload only for messages without quotes,
// backslashes or control characters.
std::string error_event(const std::string& text) {
  return R"(ollama-model-download-error {"error":")" + text + R"(","modelName":"llama3.2:latest"})";
}

// A server whose /api/pull streams `chunks`, 20 ms apart, and keeps what it was sent.
struct PullServer {
  HttpServer server;
  std::mutex mutex;
  std::string body;
  std::string method;
  explicit PullServer(std::vector<std::string> chunks, int status = 200) {
    // The handler runs when the constructor's parameters are long gone, so chunks and status are
    // captured by value. It reaches the members through this, so the object has to stay where it
    // was built.
    server.server().Post("/api/pull", [this, chunks, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        body = req.body;
      }
      res.status = status;
      server.stream(res, chunks, 20ms, "application/x-ndjson");
    });
  }
  std::string endpoint() const { return endpoint_of(server); }
};

// Each case feeds a fresh stream and lists the percentages it must report. They are cut down, not
// rounded: 2 of 3 gives 66. 9 of 3 would be 300 and is capped at 255, while 3 of 4 followed by 1
// of 4 gives 75 and then 25.
TEST(OllamaPullStream, PercentagesAndErrorsLineByLine) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<int> reported;
    bool error;
    const char* why;
  } cases[] = {
      {{"{\"completed\":1,\"total\":3}\n{\"completed\":2,\"total\":3}\n{\"completed\":2,\"total\":3}\n"}, {33, 66}, false,
       "a repeated percentage is reported once"},
      {{"{\"completed\":1,\"to", "tal\":3}\n"}, {33}, false, "a line cut between chunks is read once, whole"},
      {{"{\"completed\":9,\"total\":3}\n"}, {255}, false, "more than the whole is held at 255"},
      {{"{\"completed\":1.5,\"total\":3}\n{\"completed\":-1,\"total\":3}\n"}, {}, false, "fractions and negatives are no counts"},
      {{"{\"completed\":1,\"total\":0}\n{\"total\":3}\n{\"completed\":0,\"total\":5}\n"}, {}, false,
       "a zero total, a missing count and 0% report nothing"},
      {{"{\"completed\":3,\"total\":4}\n{\"completed\":1,\"total\":4}\n"}, {75, 25}, false, "a new part may go down"},
      {{"not json\n\n   \n[1]\n{\"completed\":1,\"total\":2}\n"}, {50}, false, "lines that are no object are skipped"},
      {{"{\"error\":null}\n{\"error\":5}\n{\"completed\":1,\"total\":2}\n"}, {50}, false, "only a text error counts"},
      {{"{\"completed\":1,\"total\":4}\n{\"error\":\"disk full\"}\n{\"completed\":3,\"total\":4}\n"}, {25}, true,
       "an error line stops the reading"},
      {{"{\"completed\":1,\"total\":4}\n{\"error\":\"gone\"}"}, {25}, true, "an unterminated last line is read too"},
  };
  for (const auto& c : cases) {
    std::vector<int> reported;
    detail::PullStream stream([&](int p) { reported.push_back(p); });
    bool going = true;
    for (const auto& chunk : c.chunks) going = going && stream.feed(chunk);
    // finish() marks the end of the input, so a last line without its newline, like the "gone"
    // error, can be taken as whole.
    if (going) going = stream.finish();
    EXPECT_EQ(reported, c.reported) << c.why;
    EXPECT_EQ(!going, c.error) << c.why;
    // feed() also returns false for an overlong line, as the next test shows, so a false result
    // alone does not prove that an error line was seen.
    EXPECT_EQ(stream.reported_error(), c.error) << c.why;
  }
}

TEST(OllamaPullStream, ALineBeyondTheLimitEndsTheStream) {
  std::vector<int> reported;
  detail::PullStream stream([&](int p) { reported.push_back(p); });
  // Two halves add up to the limit itself, which is still accepted; the single x after them is one
  // byte too many. The complete line sent before the first half must not count towards the new
  // one.
  const std::string half(detail::PullStream::kMaxLineBytes / 2, ' ');
  EXPECT_TRUE(stream.feed("{\"completed\":1,\"total\":2}\n" + half));
  EXPECT_TRUE(stream.feed(half));
  EXPECT_FALSE(stream.feed("x"));
  EXPECT_TRUE(stream.line_too_long());
  // The failure is final: neither the newline that would end the long line nor the valid record
  // after it revives the stream, so 100 is not reported.
  EXPECT_FALSE(stream.feed("\n{\"completed\":2,\"total\":2}\n"));
  EXPECT_FALSE(stream.finish());
  EXPECT_EQ(reported, std::vector<int>{50});
}

TEST(OllamaPull, StreamsProgressAndCompletesOnSuccess) {
  OllamaPulls pulls;
  // The chunks are cut inside the key "total" and again inside "completed", so lines must be
  // joined across reads. 2 of 3 arrives twice but yields one 66, and lines with only a status
  // yield no percentage.
  PullServer pull({R"({"status":"pulling manifest"})" "\n" R"({"status":"pulling 6a0746a1ec1a","completed":1,"to)",
                   R"(tal":3})" "\n" R"({"status":"pulling 6a0746a1ec1a","completed":2,"total":3})" "\n{\"comp",
                   "leted\":2,\"total\":3}\n{\"status\":\"verifying sha256 digest\"}\n",
                   "{\"status\":\"success\"}\n"});
  Events events;
  auto r = pull_ollama_model(pulls, events.emitter(), "  llama3.2:latest ", pull.endpoint() + "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events.seen(), (std::vector<std::string>{progress(33), progress(66), kComplete}));
  EXPECT_EQ(json::parse(pull.body), (json{{"name", "llama3.2:latest"}, {"stream", true}}));
}

// A success after an error line does not undo the error, and a stream that ends with neither, even
// an empty one, fails as well. The long chunk is 2^20 + 1 bytes, one over the limit. For the 404
// the status decides, and the error text in the body is not passed on.
TEST(OllamaPull, EndsWithAnErrorWhenTheServerSaysSoOrNeverSaysSuccess) {
  OllamaPulls pulls;
  const struct {
    std::vector<std::string> chunks;
    int status;
    std::vector<std::string> events;
    // The error returned to the caller. It equals the text in the error event except for the 404,
    // where the two are worded differently.
    const char* reply;
  } cases[] = {
      {{"{\"completed\":1,\"total\":2}\n{\"error\":\"pull model manifest: file does not exist\"}\n",
        "{\"status\":\"success\"}\n"},
       200,
       {progress(50), error_event("Ollama server reported a model download error")},
       "Ollama server reported a model download error"},
      {{"{\"status\":\"pulling\"}\n{\"error\":\"max retries exceeded\"}"},
       200,
       {error_event("Ollama server reported a model download error")},
       "Ollama server reported a model download error"},
      {{"{\"completed\":1,\"total\":2}\n"},
       200,
       {progress(50), error_event("The Ollama model download ended without a success status")},
       "The Ollama model download ended without a success status"},
      {{}, 200, {error_event("The Ollama model download ended without a success status")},
       "The Ollama model download ended without a success status"},
      {{"{\"completed\":1,\"total\":2}\n", std::string((1u << 20) + 1, 'x'), "\n{\"status\":\"success\"}\n"},
       200,
       {progress(50), error_event("The Ollama download stream sent a line longer than the limit of 1 MiB")},
       "The Ollama download stream sent a line longer than the limit of 1 MiB"},
      {{"{\"error\":\"pull model manifest: file does not exist\"}\n"},
       404,
       {error_event("Ollama server returned HTTP status 404 Not Found")},
       "Ollama model download failed with HTTP status 404 Not Found"},
  };
  // One OllamaPulls serves all the cases under the same model name, so each failure has to release
  // that name. Otherwise the next case would be told that the model is already being downloaded.
  for (const auto& c : cases) {
    PullServer pull(c.chunks, c.status);
    Events events;
    EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), "llama3.2:latest", pull.endpoint())), c.reply);
    EXPECT_EQ(events.seen(), c.events) << c.reply;
  }
}

TEST(OllamaPull, ChecksComeFirstAndSendNoEvent) {
  OllamaPulls pulls;
  Events events;
  EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), " ", std::nullopt)),
            "Ollama model name must contain between 1 and 200 characters");
  EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), "llama 3", std::nullopt)),
            "Ollama model name contains unsupported characters");
  // An empty string is not the same as nullopt: nullopt selects the default endpoint, while an
  // empty text is refused as a URL.
  EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), "llama3", std::string())),
            "Endpoint must be a valid absolute URL");
  EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), "llama3", "http://example.com")),
            "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback");
  EXPECT_TRUE(events.seen().empty());
}

TEST(OllamaPull, AStoppedServerCannotBeReached) {
  OllamaPulls pulls;
  std::string endpoint;
  {
    // Destroying the server at the end of this scope leaves an address on which nothing listens,
    // so connecting fails.
    HttpServer gone;
    endpoint = endpoint_of(gone);
  }
  Events events;
  EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), "llama3.2:latest", endpoint)),
            "Could not connect to the configured Ollama server");
  // Unlike the refused arguments in the test above, a failed connection does send an error event.
  EXPECT_EQ(events.seen(), (std::vector<std::string>{error_event("Could not connect to the configured Ollama server")}));
  EXPECT_EQ(error_of(delete_ollama_model("llama3.2:latest", endpoint)), "Could not connect to the configured Ollama server");
}

// A server that streams one progress line, then waits for the test's word.
struct HeldPull {
  HttpServer server;
  std::promise<void> release;
  // Must stay below release, because members are initialised in the order of their declaration and
  // this one is taken from it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> requests{0};
  HeldPull() {
    server.server().Post("/api/pull", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      // httplib calls the provider repeatedly until done() is called or it returns false. step
      // belongs to one response: the first call sends 1 of 4 and returns at once, and the second
      // does the waiting.
      res.set_chunked_content_provider("application/x-ndjson", [this, step = 0](std::size_t, httplib::DataSink& sink) mutable {
        if (step == 0) {
          ++step;
          const std::string line = "{\"completed\":1,\"total\":4}\n";
          return sink.write(line.data(), line.size());
        }
        // Waits in slices of 10 ms, so that a server shutting down before release is set can still
        // end this handler. Returning false makes httplib give up the response.
        while (released.wait_for(10ms) != std::future_status::ready) {
          if (server.stopping()) return false;
        }
        const std::string end = "{\"status\":\"success\"}\n";
        sink.write(end.data(), end.size());
        sink.done();
        return true;
      });
    });
  }
  std::string endpoint() const { return endpoint_of(server); }
};

TEST(OllamaPull, ASecondPullOfTheSameNameIsRefusedWhileTheFirstRuns) {
  OllamaPulls pulls;
  HeldPull held;
  Events first_events;
  // The call blocks until the stream ends, so it needs a thread of its own. Its first event shows
  // that the name is taken; trying a second pull before that would be a race. The future comes
  // after the objects it uses because its destructor waits for the pull.
  auto first = std::async(std::launch::async,
                          [&] { return pull_ollama_model(pulls, first_events.emitter(), "llama3.2:latest", held.endpoint()); });
  while (first_events.seen().empty()) std::this_thread::sleep_for(5ms);

  // The same name, however written and wherever it points, is the same download.
  Events refused;
  EXPECT_EQ(error_of(pull_ollama_model(pulls, refused.emitter(), " llama3.2:latest\t", held.endpoint())),
            "This Ollama model is already being downloaded");
  // Without an endpoint the default one would be used, but the name is refused first, so no server
  // is needed there.
  EXPECT_EQ(error_of(pull_ollama_model(pulls, refused.emitter(), "llama3.2:latest", std::nullopt)),
            "This Ollama model is already being downloaded");
  EXPECT_TRUE(refused.seen().empty());
  EXPECT_EQ(held.requests, 1);

  held.release.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(first_events.seen(), (std::vector<std::string>{progress(25), kComplete}));

  // Once it has ended the name is free again.
  PullServer again({"{\"status\":\"success\"}\n"});
  Events later;
  EXPECT_TRUE(pull_ollama_model(pulls, later.emitter(), "llama3.2:latest", again.endpoint()));
}

// Both threads wait on one future so that their calls come close together. The winner then hangs
// on the held server, which keeps the name taken while the other is refused.
TEST(OllamaPull, OfTwoSimultaneousPullsOfOneNameExactlyOneGoesAhead) {
  OllamaPulls pulls;
  HeldPull held;
  Events events;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto pull = [&] {
    start.wait();
    return pull_ollama_model(pulls, events.emitter(), "llama3.2:latest", held.endpoint());
  };
  auto a = std::async(std::launch::async, pull);
  auto b = std::async(std::launch::async, pull);
  go.set_value();
  // The refused one answers at once; only then may the other finish.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  // Ends once either pull has answered. If both went ahead, neither could finish before the
  // release, and the time limit turns that into failed expectations instead of a hang.
  while (a.wait_for(0ms) != std::future_status::ready && b.wait_for(0ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  // Releasing sooner could let the winner finish and free the name before the other had tried, and
  // then both would succeed.
  held.release.set_value();
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_NE(bool(ra), bool(rb));
  EXPECT_EQ(error_of(ra ? rb : ra), "This Ollama model is already being downloaded");
  EXPECT_EQ(held.requests, 1);
}

TEST(OllamaPull, AServerThatFallsSilentEndsThePullAtTheIdleLimit) {
  OllamaPulls pulls;
  HttpServer silent;
  silent.server().Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    // The gap of 10 s is twenty times the idle limit given below, so the pull has to end between
    // the two lines.
    silent.stream(res, {"{\"completed\":1,\"total\":2}\n", "{\"status\":\"success\"}\n"}, 10s, "application/x-ndjson");
  });
  Events events;
  // Before the second line comes, the idle limit has ended the pull.
  EXPECT_EQ(error_of(pull_ollama_model(pulls, events.emitter(), "llama3.2:latest", endpoint_of(silent), {.idle = 500ms})),
            "Failed to read the Ollama download stream");
  EXPECT_EQ(events.seen(), (std::vector<std::string>{progress(50), error_event("Failed to read the Ollama download stream")}));

  // The name is free again for the user's next try.
  PullServer again({"{\"status\":\"success\"}\n"});
  EXPECT_TRUE(pull_ollama_model(pulls, events.emitter(), "llama3.2:latest", again.endpoint()));
}

TEST(OllamaDelete, SendsTheNameAndReadsOnlyTheStatus) {
  const struct {
    int status;
    const char* reply;  // nullptr: success
  } cases[] = {
      {200, nullptr},
      {204, nullptr},
      {404, "Ollama model deletion failed with HTTP status 404 Not Found"},
      {500, "Ollama model deletion failed with HTTP status 500 Internal Server Error"},
      {599, "Ollama model deletion failed with HTTP status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    std::string method, body;
    server.server().Delete("/api/delete", [&](const httplib::Request& req, httplib::Response& res) {
      method = req.method;
      body = req.body;
      res.status = c.status;
      // This JSON is cut short, so the success cases would fail if the reply were parsed.
      res.set_content("{\"not\":\"read\"", "application/json");
    });
    auto r = delete_ollama_model(" llama3.2:latest ", endpoint_of(server));
    if (c.reply) {
      EXPECT_EQ(error_of(r), c.reply);
    } else {
      EXPECT_TRUE(r) << c.status << ": " << r.error();
    }
    EXPECT_EQ(method, "DELETE");
    EXPECT_EQ(body, R"({"name":"llama3.2:latest"})");
  }
  EXPECT_EQ(error_of(delete_ollama_model("", std::nullopt)), "Ollama model name must contain between 1 and 200 characters");
  EXPECT_EQ(error_of(delete_ollama_model("llama3", std::string(""))), "Endpoint must be a valid absolute URL");
}

}  // namespace
}  // namespace pelko::ollama
