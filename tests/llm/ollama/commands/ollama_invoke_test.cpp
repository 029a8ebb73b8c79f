// The Ollama commands end to end through pelko-invoke: the application's own
// start-up and dispatch table against a stand-in Ollama server on 127.0.0.1
// and a stand-in `ollama` program on the search path.

#include <string>

#include <gtest/gtest.h>

#include "../fake_ollama.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"

namespace pelko::ollama {
namespace {

using nlohmann::json;
using pelko::testing::HttpServer;

std::string step(const std::string& command, const json& args) { return command + " " + args.dump(); }

TEST(OllamaInvoke, ListPullContextAndDeleteThroughTheCommandTable) {
  HttpServer server;
  server.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"llama3.2:latest","model":"llama3.2:latest","modified_at":"t","size":2019393189}]})",
                    "application/json");
  });
  server.server().Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    // The first piece ends in the middle of the key "completed", so the reader has to join pieces
    // and split at newlines before it parses. A reader that parsed each piece by itself would lose
    // the second progress line.
    server.stream(res, {"{\"completed\":1,\"total\":3}\n{\"comp", "leted\":2,\"total\":3}\n", "{\"status\":\"success\"}\n"},
                  std::chrono::milliseconds(20), "application/x-ndjson");
  });
  server.server().Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
    // num_ctx and the family disagree on purpose: the family llama alone would give 4096, so the
    // 8192 expected below shows that the modelfile was read.
    res.set_content(R"({"modelfile":"PARAMETER num_ctx 8192","details":{"family":"llama"}})", "application/json");
  });
  server.server().Delete("/api/delete", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // This address ends in a slash, so the commands are also shown to accept an endpoint written
  // that way.
  const std::string endpoint = server.url("");
  const json at = {{"endpoint", endpoint}, {"modelName", "llama3.2:latest"}};

  test::UserProfile profile;
  // get_ollama_model_context is called twice, once with a valid name and once with an empty one.
  // Results are looked up by command name, with an index for repeated calls.
  auto run = test::invoke(profile, {step("get_ollama_models", {{"endpoint", endpoint}}), step("pull_ollama_model", at),
                                    step("get_ollama_model_context", at), step("delete_ollama_model", at),
                                    step("get_ollama_model_context", {{"modelName", ""}})});
  // The run as a whole ends with status 0 although two of its steps fail; a command's failure is
  // reported as that step's error.
  ASSERT_EQ(run.status, 0) << run.describe();
  // 2019393189 bytes divided by 1024 three times is 1.88, shown as "1.9 GB".
  EXPECT_EQ(run.ok("get_ollama_models"),
            json::parse(R"([{"name":"llama3.2:latest","id":"llama3.2:latest","size":"1.9 GB","modified":"t"}])"));
  EXPECT_EQ(run.ok("pull_ollama_model"), nullptr) << run.describe();
  const auto progress = run.events("ollama-model-download-progress");
  // Three lines arrive but only two events are expected: the closing "success" line carries no
  // counts and is reported as completion instead.
  ASSERT_EQ(progress.size(), 2u) << run.describe();
  EXPECT_EQ(progress[0], (json{{"modelName", "llama3.2:latest"}, {"progress", 33}}));
  // Percentages are cut, not rounded: 2 of 3 is 66.67 and is reported as 66.
  EXPECT_EQ(progress[1], (json{{"modelName", "llama3.2:latest"}, {"progress", 66}}));
  EXPECT_EQ(run.events("ollama-model-download-complete"), (std::vector<json>{json{{"modelName", "llama3.2:latest"}}}));
  EXPECT_TRUE(run.events("ollama-model-download-error").empty());
  EXPECT_EQ(run.ok("get_ollama_model_context"), 8192);
  EXPECT_EQ(run.error("delete_ollama_model"), "Ollama model deletion failed with HTTP status 404 Not Found");
  // Index 1 picks the second call, the one with the empty name.
  EXPECT_EQ(run.error("get_ollama_model_context", 1), "Ollama model name must contain between 1 and 200 characters");
}

TEST(OllamaInvoke, ALocalServerWithoutTheListFallsBackToTheProgramOnThePath) {
  HttpServer server;
  server.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  testing::FakeOllamaProgram program("printf 'NAME ID SIZE MODIFIED\\r\\nqwen2:7b 0123456789ab 4.4 GB 2 days ago\\r\\n'");
  test::InvokeOptions options;
  options.env["PATH"] = program.search_path();

  test::UserProfile profile;
  auto run = test::invoke(profile, {step("get_ollama_models", {{"endpoint", server.url("")}})}, options);
  ASSERT_EQ(run.status, 0) << run.describe();
  // Here the id is the table's second column, whereas the server's list above supplies the id from
  // its JSON.
  EXPECT_EQ(run.ok("get_ollama_models"),
            json::parse(R"([{"name":"qwen2:7b","id":"0123456789ab","size":"4.4 GB","modified":"2 days ago"}])"));
}

}  // namespace
}  // namespace pelko::ollama
