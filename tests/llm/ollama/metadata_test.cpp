// A model's context size from a stand-in Ollama server's /api/show, its
// fall-backs, and the five-minute cache on a clock the test moves.

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "llm/ollama/metadata.hpp"
#include "support/http_server.hpp"

namespace pelko::ollama {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelko::testing::HttpServer;
using testing::error_of;

// A clock that moves only when told.
struct ManualClock {
  // Starts at a fixed point, and the tests add to it. Only differences matter to the age of an
  // entry.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The returned function reads this object through `this`, so the clock has to outlive the cache
  // that holds the function. The tests declare the clock first for that reason.
  OllamaMetadataCache::Clock fn() {
    return [this] { return now; };
  }
};

// A server whose /api/show answers with `status` and `body`, and counts requests.
struct ShowServer {
  HttpServer server;
  // Atomic because the handler counts on the server's side while the test reads.
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::string last_body;
  ShowServer(int status, std::string body) {
    // `status` and `body` are copied into the handler, which runs long after the constructor has
    // returned.
    server.server().Post("/api/show", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      {
        std::lock_guard lock(mutex);
        last_body = req.body;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // The server's URL for an empty path ends in a slash, which is cut off here so that tests can
  // add one themselves where the slash matters.
  std::string endpoint() const {
    const std::string url = server.url("");
    return url.substr(0, url.size() - 1);
  }
};

TEST(OllamaMetadata, ContextSizeFromModelInfoThenModelfileThenFamily) {
  const struct {
    // Sizes are sought in this order: the family's keys in model_info, the plain keys there, the
    // first num_ctx of the modelfile, then the family table. The value 4000 stands for "not found"
    // at every stage, so a model_info that really says 4000 is passed over and num_ctx 2048 is
    // taken.
    const char* reply;
    // Chooses the family when the reply gives none or an empty one. Letter case is ignored and a
    // word inside the name is enough, with the more specific word first: "CodeLlama:13b" gives
    // 16384 although it also contains "llama", which alone gives 4096 for "tinyllama".
    const char* name;
    std::uint64_t context;
    const char* why;
  } cases[] = {
      {R"({"modelfile":"PARAMETER num_ctx 2048","details":{"family":"llama"},"model_info":{"llama.context_length":131072}})",
       "llama3.2:latest", 131072, "model_info wins over num_ctx"},
      {R"({"modelfile":"","model_info":{"context_length":8192}})", "x", 8192, "plain context_length"},
      {R"({"modelfile":"","details":{"family":"qwen2"},"model_info":{"qwen2.context_size":32768,"context_length":1}})",
       "x", 32768, "the family's context_size comes before the plain keys"},
      {R"({"modelfile":"PARAMETER num_ctx 16384","model_info":{"context_length":8192.0}})", "x", 16384,
       "a fraction is passed over"},
      {R"({"modelfile":"FROM x\nPARAMETER  num_ctx\t2048\n","details":{"family":"llama"},"model_info":{"llama.context_length":4000}})",
       "x", 2048, "4000 counts as not found"},
      {R"({"modelfile":"","details":{"family":"llama"},"model_info":{"llama.context_length":4000}})", "x", 4096,
       "then the family table"},
      {R"({"modelfile":"PARAMETER num_ctx 8192\nPARAMETER num_ctx 1024"})", "x", 8192, "the first num_ctx"},
      {R"({"modelfile":"PARAMETER num_ctx 0","details":{"family":"llama"}})", "x", 0, "num_ctx 0 is a size"},
      {R"({"modelfile":"PARAMETER num_ctx 99999999999999999999","details":{"family":"phi3"}})", "x", 2048,
       "a number beyond 64 bits is none"},
      {R"({"modelfile":"PARAMETER num_ctx \u0664\u0660\u0669\u0666"})", "x", 4000, "digits of another script are none"},
      {R"({"modelfile":"","model_info":{"context_length":-5,"context_size":"8192"}})", "x", 4000,
       "negative and text values are passed over"},
      {R"({"modelfile":"","details":{"family":""}})", "CodeLlama:13b", 16384, "an empty family uses the name"},
      {R"({"modelfile":""})", "tinyllama", 4096, "llama"},
      {R"({"modelfile":""})", "dolphin-mistral", 8192, "mistral"},
      {R"({"modelfile":""})", "dolphin-phi", 2048, "phi"},
      {R"({"modelfile":""})", "deepseek-r1:8b", 16384, "deepseek"},
      {R"({"modelfile":""})", "starcoder", 4000, "no family word"},
  };
  for (const auto& c : cases) {
    ShowServer show(200, c.reply);
    // Many cases share the name "x", so each gets an empty cache and has to ask its own server.
    OllamaMetadataCache cache;
    auto m = fetch_ollama_model_metadata(show.endpoint(), c.name, cache);
    ASSERT_TRUE(m) << c.why << ": " << m.error();
    EXPECT_EQ(m->context_size, c.context) << c.why;
    // The name comes back as it was given, capitals included, even where the family match ignores
    // case.
    EXPECT_EQ(m->name, c.name) << c.why;
  }
}

TEST(OllamaMetadata, DetailsAndTheRequest) {
  ShowServer show(200, R"({"modelfile":"","details":{"family":"llama","parameter_size":"3.2B","format":"gguf"}})");
  OllamaMetadataCache cache;
  // The blanks around the name are removed before the request is sent and before the result is
  // filled in.
  auto m = fetch_ollama_model_metadata(show.endpoint(), " llama3.2:latest ", cache);
  ASSERT_TRUE(m) << m.error();
  // The empty modelfile holds no num_ctx and there is no model_info, so 4096 comes from the family
  // table.
  EXPECT_EQ(*m, (OllamaModelMetadata{"llama3.2:latest", "3.2B", "llama", 4096}));
  // Both sides are compared as parsed JSON, so spacing and key order in the request do not matter.
  EXPECT_EQ(json::parse(show.last_body), (json{{"name", "llama3.2:latest"}, {"verbose", true}}));

  ShowServer bare(200, R"({"modelfile":""})");
  auto b = fetch_ollama_model_metadata(bare.endpoint(), "m", cache);
  ASSERT_TRUE(b) << b.error();
  // A good reply without details leaves these fields empty. The "unknown" seen in the error-status
  // test belongs to that path alone.
  EXPECT_EQ(b->family, "");
  EXPECT_EQ(b->parameter_size, "");
}

TEST(OllamaMetadata, UnreadableRepliesFailAndAreNotCached) {
  // `modelfile` has to be present and be text, and no key may come twice. The details may be
  // missing, but a family that is present must be text, so null fails. model_info has to be an
  // object.
  const char* const replies[] = {
      R"({"details":{"family":"llama"}})",
      R"({"modelfile":null})",
      R"({"modelfile":"","details":{"family":null}})",
      R"({"modelfile":"","details":{"family":3}})",
      R"({"modelfile":"","modelfile":""})",
      R"({"modelfile":"","model_info":[]})",
      "not json",
  };
  for (const char* reply : replies) {
    ShowServer show(200, reply);
    OllamaMetadataCache cache;
    EXPECT_EQ(error_of(fetch_ollama_model_metadata(show.endpoint(), "m", cache)),
              "Failed to parse the Ollama metadata response")
        << reply;
    (void)fetch_ollama_model_metadata(show.endpoint(), "m", cache);
    // Two calls, two requests: the first failure left nothing in the cache, and neither call
    // retried by itself.
    EXPECT_EQ(show.requests, 2) << reply;
  }
}

TEST(OllamaMetadata, AnErrorStatusGivesTheFamilyDefaultWhichIsCached) {
  // The body "{}" has no modelfile and would fail to parse with status 200, so success below shows
  // that the status is looked at first.
  ShowServer show(404, "{}");
  ManualClock clock;
  OllamaMetadataCache cache(300s, clock.fn());
  auto m = fetch_ollama_model_metadata(show.endpoint(), "llama3.2:latest", cache);
  ASSERT_TRUE(m) << m.error();
  // Without a usable reply the family is the part of the name before the colon, "llama3.2", and
  // the word "llama" in it gives 4096.
  EXPECT_EQ(*m, (OllamaModelMetadata{"llama3.2:latest", "unknown", "llama3.2", 4096}));
  clock.now += 299s;
  EXPECT_EQ(fetch_ollama_model_metadata(show.endpoint(), "llama3.2:latest", cache).value(), *m);
  // The second call came 299 s later and sent nothing, so the default was stored like a real
  // answer.
  EXPECT_EQ(show.requests, 1);
}

TEST(OllamaMetadata, TheCacheKeepsAnAnswerForFiveMinutesPerModelAndEndpoint) {
  // The two servers give different sizes, so the number returned shows which of them the answer
  // came from.
  ShowServer a(200, R"({"modelfile":"PARAMETER num_ctx 8192"})");
  ShowServer b(200, R"({"modelfile":"PARAMETER num_ctx 2048"})");
  ManualClock clock;
  OllamaMetadataCache cache(300s, clock.fn());

  EXPECT_EQ(fetch_ollama_model_metadata(a.endpoint(), "m:1", cache)->context_size, 8192u);
  // The entry is now 299.999 s old, the last millisecond in which it may still be used.
  clock.now += 299s + 999ms;
  // A name with blanks and an endpoint with a slash are the same key.
  EXPECT_EQ(fetch_ollama_model_metadata(a.endpoint() + "/", "  m:1 ", cache)->context_size, 8192u);
  EXPECT_EQ(a.requests, 1);
  // The same model elsewhere is an entry of its own.
  EXPECT_EQ(fetch_ollama_model_metadata(b.endpoint(), "m:1", cache)->context_size, 2048u);
  EXPECT_EQ(b.requests, 1);
  // Exactly 300 seconds old is stale.
  clock.now += 1ms;
  // The value is the same as before, so only the request count can show that the server was asked
  // again.
  EXPECT_EQ(fetch_ollama_model_metadata(a.endpoint(), "m:1", cache)->context_size, 8192u);
  EXPECT_EQ(a.requests, 2);
  // Each cache is its own: another instance asks again.
  OllamaMetadataCache other(300s, clock.fn());
  (void)fetch_ollama_model_metadata(a.endpoint(), "m:1", other);
  EXPECT_EQ(a.requests, 3);
}

TEST(OllamaMetadata, FailuresToReachTheServer) {
  std::string endpoint;
  {
    // Gives out a port and closes it at the end of the block, so that connecting to `endpoint` is
    // refused.
    HttpServer gone;
    endpoint = gone.url("").substr(0, gone.url("").size() - 1);
  }
  OllamaMetadataCache cache;
  EXPECT_EQ(error_of(fetch_ollama_model_metadata(endpoint, "m", cache)),
            "Could not connect to the configured Ollama server");

  HttpServer silent;
  silent.server().Post("/api/show", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the reply for much longer than the 300 ms that the call below allows.
    silent.wait_for_stop(30s);
    res.status = 500;
  });
  const std::string slow = silent.url("").substr(0, silent.url("").size() - 1);
  EXPECT_EQ(error_of(fetch_ollama_model_metadata(slow, "m", cache, 300ms)), "Ollama metadata request timed out");
  // Lets the waiting handler go at once instead of after its 30 s.
  silent.stop();

  // A blank inside the name is not trimmed away but refused. The name is checked before any server
  // is contacted, so this holds whether or not one runs at the default address.
  EXPECT_EQ(error_of(fetch_ollama_model_metadata(std::nullopt, "a b", cache)),
            "Ollama model name contains unsupported characters");
}

TEST(OllamaModelContext, TheCommandAnswers4000WhenTheLookupFails) {
  std::string endpoint;
  {
    HttpServer gone;
    endpoint = gone.url("").substr(0, gone.url("").size() - 1);
  }
  OllamaMetadataCache cache;
  // The server cannot be reached, yet the command succeeds with 4000, the same number that stands
  // for "not found" in the lookup.
  EXPECT_EQ(get_ollama_model_context("llama3.2:latest", endpoint, cache).value(), 4000u);
  // Only failures of the lookup are turned into 4000. A bad name or a refused endpoint is still
  // reported as an error.
  EXPECT_EQ(error_of(get_ollama_model_context("", endpoint, cache)),
            "Ollama model name must contain between 1 and 200 characters");
  EXPECT_EQ(error_of(get_ollama_model_context("m", "http://example.com", cache)),
            "Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback");

  ShowServer show(200, R"({"modelfile":"","model_info":{"context_length":32768}})");
  // When the lookup succeeds, its size is passed on unchanged.
  EXPECT_EQ(get_ollama_model_context("m", show.endpoint(), cache).value(), 32768u);
}

TEST(OllamaMetadata, ModelfileAndFamilyRules) {
  EXPECT_EQ(context_from_modelfile("parameter num_ctx 8192"), 4000u);  // case matters
  EXPECT_EQ(context_from_modelfile("PARAMETER\u00a0num_ctx\u20038192"), 8192u);  // Unicode spaces
  // This is the largest 64-bit value and is still read exactly; the longer number in the table
  // above counts as none.
  EXPECT_EQ(context_from_modelfile("PARAMETER num_ctx 18446744073709551615"), 18446744073709551615u);
  // Nothing stands before the colon, so the family is empty.
  EXPECT_EQ(family_context_default(":x").family, "");
  EXPECT_EQ(family_context_default("gemma2:9b").context_size, 8192u);
  EXPECT_EQ(family_context_default("NEURAL-CHAT").context_size, 4096u);
  // The key is built as the family, a dot and "context_length", so an empty family looks for
  // ".context_length".
  EXPECT_EQ(context_from_model_info(json::parse(R"({".context_length":7})"), ""), 7u);
}

}  // namespace
}  // namespace pelko::ollama
