// The public OpenRouter model list against a stand-in server on 127.0.0.1:
// the mapping of every model, and the one error text of each failure.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "llm/openrouter/models.hpp"
#include "support/http_server.hpp"

namespace pelko::openrouter {
namespace {

using namespace std::chrono_literals;

// Runs fetch_openrouter_models over real HTTP against servers that live inside each test.
// request_to builds the request that the tests share, and a test then tightens or widens one of
// its two waits to choose which limit can expire. The first test follows one reply from JSON to
// model structs and back to JSON, the second feeds the reader replies and status codes from a
// table, and the third covers redirects, slow servers and a closed port. Routes have to be
// registered before the fetch that uses them.
OpenRouterRequest request_to(const pelko::testing::HttpServer& server, std::string path = "/api/v1/models") {
  OpenRouterRequest r;
  r.url = server.url(path);
  r.head_timeout = 2s;
  r.body_timeout = 2s;
  return r;
}

TEST(OpenRouterModels, EveryModelIsMappedInReplyOrder) {
  // A missing header reads as an empty string, so starting from "unset" lets the last check tell
  // "no Authorization header" from "the handler never ran".
  std::string seen_authorization = "unset";
  pelko::testing::HttpServer server([&](httplib::Server& s) {
    s.Get("/api/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
      seen_authorization = req.get_header_value("Authorization");
      // Each entry leaves out or nulls something different: the first is complete, the second has
      // no name and a null provider length, the third has an empty name and a null provider, and
      // the fourth has nulls almost throughout.
      res.set_content(R"({"data": [
        {"id": "openai/gpt-4o", "name": "OpenAI: GPT-4o", "context_length": 128000,
         "top_provider": {"context_length": 64000, "max_completion_tokens": 16384, "is_moderated": true},
         "pricing": {"prompt": "0.0000025", "completion": "0.00001", "image": "0.003613"},
         "architecture": {"modality": "text+image->text"}},
        {"id": "no/name", "context_length": 8192, "top_provider": {"context_length": null}},
        {"id": "empty/name", "name": "", "top_provider": null, "pricing": {"prompt": "0"}},
        {"id": "null/name", "name": null, "context_length": null, "pricing": null}
      ]})",
                      "application/json");
    });
  });
  auto models = fetch_openrouter_models(request_to(server));
  ASSERT_TRUE(models) << models.error();
  // The provider's context length wins over the model's own (64000, not 128000), and a null one
  // falls back to it (8192). A missing or null name becomes "Unknown", while an empty name is
  // kept. Prices stay the text that was sent, so no digits are lost to rounding.
  EXPECT_EQ(*models, (std::vector<OpenRouterModel>{
                         {"openai/gpt-4o", "OpenAI: GPT-4o", 64000, "0.0000025", "0.00001"},
                         {"no/name", "Unknown", 8192, std::nullopt, std::nullopt},
                         {"empty/name", "", std::nullopt, "0", std::nullopt},
                         {"null/name", "Unknown", std::nullopt, std::nullopt, std::nullopt},
                     }));
  // The list is public: no key of any kind goes with the request.
  EXPECT_EQ(seen_authorization, "");
  // Compares the dumped text, so the order of the keys counts as well as their values. Absent
  // values must appear as null instead of being left out.
  EXPECT_EQ(to_json({models->at(1)}).dump(),
            R"([{"id":"no/name","name":"Unknown","context_length":8192,"prompt_price":null,"completion_price":null}])");
}

TEST(OpenRouterModels, EachFailureHasItsText) {
  const struct {
    // Printed with a failed check, since every case runs through the same assertions.
    const char* why;
    int status;
    std::string body;
    std::string error;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"empty list", 200, R"({"data": []})", ""},
      {"price as a number", 200, R"({"data": [{"id": "a", "pricing": {"prompt": 0.5}}]})",
       "Failed to parse JSON response: error decoding response body: invalid type: floating point, expected a "
       "string at field `prompt` at field `pricing` at element 0 at field `data`"},
      {"negative context length", 200, R"({"data": [{"id": "a", "context_length": -1}]})",
       "Failed to parse JSON response: error decoding response body: ..."},
      {"fractional context length", 200, R"({"data": [{"id": "a", "top_provider": {"context_length": 1.5}}]})",
       "Failed to parse JSON response: error decoding response body: ..."},
      {"model without id", 200, R"({"data": [{"name": "x"}]})",
       "Failed to parse JSON response: error decoding response body: ..."},
      {"no data", 200, R"({"models": []})", "Failed to parse JSON response: error decoding response body: ..."},
      {"not JSON", 200, "<html>", "Failed to parse JSON response: error decoding response body: ..."},
      {"rate limited", 429, R"({"error": "slow down"})", "HTTP request failed with status: 429 Too Many Requests"},
      {"unavailable", 503, "", "HTTP request failed with status: 503 Service Unavailable"},
      {"unknown status", 599, "", "HTTP request failed with status: 599 <unknown status code>"},
  };
  // Each case gets its own server. The handler holds `c` by reference, which is sound because the
  // server is gone before the loop moves on.
  for (const auto& c : cases) {
    pelko::testing::HttpServer server([&](httplib::Server& s) {
      s.Get("/api/v1/models", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
      });
    });
    auto models = fetch_openrouter_models(request_to(server));
    // An empty expected text marks the one case that must succeed: a reply with no models is an
    // empty list, not an error.
    if (c.error.empty()) {
      ASSERT_TRUE(models) << c.why << ": " << models.error();
      EXPECT_TRUE(models->empty()) << c.why;
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(models) << c.why;
      // Drops the three dots and compares only the start, because the rest is the JSON reader's
      // own wording.
      EXPECT_TRUE(models.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.why << ": " << models.error();
      // c.error still counts its three dots here, so the message must run at least four characters
      // past the shared start. A bare prefix without any detail fails.
      EXPECT_GT(models.error().message().size(), c.error.size()) << c.why << ": " << models.error();
    } else {
      ASSERT_FALSE(models) << c.why;
      EXPECT_EQ(models.error().message(), c.error) << c.why;
    }
  }
}

TEST(OpenRouterModels, RedirectsAreFollowedAndTheTwoWaitsAreBounded) {
  pelko::testing::HttpServer server;
  // The first path answers only with a redirect, so the model "moved" can come from nowhere but
  // the second path.
  server.server().Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved/models", 301);
  });
  server.server().Get("/moved/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": [{"id": "moved"}]})", "application/json");
  });
  server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // Keeps the head back for up to 10 s, far beyond the 300 ms the client is given below, or
    // until the server is stopped.
    server.wait_for_stop(10s);
    res.set_content("{}", "application/json");
  });
  server.server().Get("/stalled", [&](const httplib::Request&, httplib::Response& res) {
    server.hang_after_headers(res, "application/json");
  });
  server.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // Five pieces sent 150 ms apart take about 600 ms in all. Each gap is shorter than the 300 ms
    // body wait used below, so only a limit on the whole body cuts this reply off; a limit on
    // silence between pieces would let it through.
    server.stream(res, {R"({"data": [)", R"({"id": "a"},)", R"({"id": "b"},)", R"({"id": "c"},)", R"({"id": "d"}]})"},
                  150ms, "application/json");
  });

  auto moved = fetch_openrouter_models(request_to(server));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->at(0).id, "moved");

  // A head that takes longer than its wait (the late reply would read as no list at all).
  auto head = request_to(server, "/silent");
  // Only the head's wait is shortened. The body's stays at 2 s, so the 300 ms in the error text
  // can only be the head's.
  head.head_timeout = 300ms;
  auto no_head = fetch_openrouter_models(head);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().message(), "Failed to make HTTP request: operation timed out: no reply within 300 ms");

  // A body that stops, and one that trickles past its own wait: the body's
  // wait starts when the head arrives.
  for (const char* path : {"/stalled", "/trickle"}) {
    auto body = request_to(server, path);
    // The head's wait is kept generous so that only the body's 300 ms can run out.
    body.head_timeout = 5s;
    body.body_timeout = 300ms;
    auto cut = fetch_openrouter_models(body);
    ASSERT_FALSE(cut) << path;
    EXPECT_EQ(cut.error().message(),
              "Failed to parse JSON response: error reading the response body: operation timed out: the body did not "
              "arrive within 300 ms")
        << path;
  }

  // The same trickle is read in full when its wait is long enough.
  auto patient = request_to(server, "/trickle");
  // request_to allows 2 s for the body, well above the 600 ms or so that the trickle takes.
  auto whole = fetch_openrouter_models(patient);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 4u);

  // Nothing listening.
  std::string closed;
  {
    // Borrows a port from a server that is destroyed at the end of this block, leaving an address
    // on which nothing listens.
    pelko::testing::HttpServer gone;
    closed = gone.url("/api/v1/models");
  }
  // Only the URL is set, so the request's default waits apply.
  auto refused = fetch_openrouter_models(OpenRouterRequest{.url = closed});
  ASSERT_FALSE(refused);
  // Only the start is compared, as the text goes on after "could not connect to".
  EXPECT_TRUE(refused.error().message().starts_with("Failed to make HTTP request: could not connect to"))
      << refused.error();
  // Ends the wait of a /silent handler that may still be holding its reply, so the test need not
  // sit out the 10 s.
  server.stop();
}

}  // namespace
}  // namespace pelko::openrouter
