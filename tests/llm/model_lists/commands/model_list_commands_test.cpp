// The model-list commands through pelko-invoke, with every provider host
// pointed at a stand-in server on 127.0.0.1, and their rows in the table.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "shell/dispatch.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"

namespace pelko::commands {
namespace {

using nlohmann::json;

TEST(ModelListCommands, RunAsTasksOffTheWindowThread) {
  for (std::string_view name : {"get_anthropic_models", "get_groq_models", "get_openai_models", "get_openrouter_models"}) {
    const auto table = command_table();
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->mode, Mode::Async) << name;
  }
}

TEST(ModelListCommands, ThroughPelkoInvoke) {
  std::atomic<int> openai_requests = 0;
  std::atomic<int> groq_requests = 0;
  std::string openai_authorization;
  pelko::testing::HttpServer providers([&](httplib::Server& s) {
    s.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
      ++openai_requests;
      openai_authorization = req.get_header_value("Authorization");
      res.set_content(R"({"data": [{"id": "gpt-4o", "object": "model", "owned_by": "system"},
                                   {"id": "o3", "object": "model", "owned_by": "system"}]})",
                      "application/json");
    });
    s.Get("/openai/v1/models", [&](const httplib::Request&, httplib::Response& res) {
      ++groq_requests;
      res.status = 401;
    });
    s.Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": [{"id": "a/b", "context_length": 8192, "pricing": {"prompt": "0.1"}}]})",
                      "application/json");
    });
  });
  pelko::testing::HttpServer limited([](httplib::Server& s) {
    s.Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) { res.status = 429; });
  });

  const std::string base = providers.url("");  // the trailing slash is dropped
  test::UserProfile profile;
  auto run = test::invoke(profile, {"--provider-host", "openai=" + base, "--provider-host", "groq=" + base,
                                    "--provider-host", "openrouter=" + base, "--provider-host", "anthropic=" + base,
                                    "initialize_fresh_database",
                                    R"(get_openai_models {"apiKey": " sk-invoke "})",
                                    R"(get_openai_models {"apiKey": "sk-other"})",
                                    R"(get_openai_models {"apiKey": null})",
                                    R"(get_groq_models {"apiKey": "gsk-rejected"})",
                                    "get_anthropic_models",
                                    "get_openrouter_models"});
  ASSERT_EQ(run.status, 0) << run.describe();

  // The first call asks; the second is served from the cache whatever its key.
  EXPECT_EQ(run.reply("get_openai_models", 0)->at("ok"), json::parse(R"([{"id": "gpt-4o"}])")) << run.describe();
  EXPECT_EQ(run.reply("get_openai_models", 1)->at("ok"), json::parse(R"([{"id": "gpt-4o"}])"));
  EXPECT_EQ(openai_requests.load(), 1);
  EXPECT_EQ(openai_authorization, "Bearer sk-invoke");
  // No key anywhere: the fall-back list, even beside a fresh cache.
  EXPECT_EQ(run.reply("get_openai_models", 2)->at("ok").size(), 23u);
  // A rejected key: the fall-back list, not an error.
  EXPECT_EQ(run.reply("get_groq_models")->at("ok"),
            json::parse(R"([{"id": "llama-3.3-70b-versatile", "owned_by": null}])"));
  EXPECT_EQ(groq_requests.load(), 1);
  EXPECT_NE(run.stderr_text.find("Groq API returned status 401 Unauthorized. Using fallback models."), std::string::npos);
  EXPECT_EQ(run.reply("get_anthropic_models")->at("ok").size(), 4u);
  EXPECT_EQ(run.reply("get_openrouter_models")->at("ok"),
            json::parse(R"([{"id": "a/b", "name": "Unknown", "context_length": 8192, "prompt_price": "0.1",
                             "completion_price": null}])"));
  EXPECT_EQ(run.stderr_text.find("sk-invoke"), std::string::npos);

  auto limited_run = test::invoke(profile, {"--provider-host", "openrouter=" + limited.url(""), "get_openrouter_models"});
  ASSERT_EQ(limited_run.status, 0) << limited_run.describe();
  EXPECT_EQ(limited_run.reply("get_openrouter_models")->at("error"),
            "HTTP request failed with status: 429 Too Many Requests");

  // The stand-in must be on this machine.
  auto refused = test::invoke(profile, {"--provider-host", "openai=https://example.com", "get_openrouter_models"});
  EXPECT_EQ(refused.status, 2) << refused.describe();
}

}  // namespace
}  // namespace pelko::commands
