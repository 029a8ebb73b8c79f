#pragma once
// A language-model provider played by a local server from a script: each
// request gets the next scripted answer, and what every request carried is
// kept for the test to read.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "summary/structured/attempt.hpp"
#include "support/http_server.hpp"

namespace pelko::summary {

// What one request carried.
struct Request {
  std::string system;
  std::string user;
  std::optional<std::string> response_format_type;  // "json_schema", "json_object", none
};

// One scripted answer: an HTTP status and the text of the reply (wrapped in
// the provider's reply format when the status is 200).
struct Answer {
  int status = 200;
  std::string text;
  std::function<void()> before;  // runs before answering (to cancel, say)
};

class ScriptedProvider {
 public:
  ScriptedProvider()
      : server_([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r, false); });
          s.Post("/v1/messages", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r, true); });
        }) {}

  void script(std::vector<Answer> answers) { answers_ = std::move(answers); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  pelko::testing::HttpServer& server() { return server_; }

  CompletionCall call(llm::LLMProvider provider) const {
    CompletionCall c;
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    c.settings.hosts = {base, base, base, base};
    c.settings.default_ollama_endpoint = base;
    c.inputs.provider = provider;
    c.inputs.model_name = "m";
    c.inputs.api_key = "k";
    c.inputs.custom_endpoint = base + "/v1";
    return c;
  }

 private:
  void serve(const httplib::Request& q, httplib::Response& r, bool claude) {
    const auto body = nlohmann::json::parse(q.body);
    Request seen;
    if (claude) {
      seen.system = body.at("system").get<std::string>();
      seen.user = body.at("messages").at(0).at("content").get<std::string>();
      if (body.contains("response_format")) seen.response_format_type = "unexpected";
    } else {
      seen.system = body.at("messages").at(0).at("content").get<std::string>();
      seen.user = body.at("messages").at(1).at("content").get<std::string>();
      if (body.contains("response_format")) seen.response_format_type = body["response_format"]["type"];
    }
    Answer answer{500, "no script left", {}};
    {
      std::lock_guard lock(mu_);
      if (requests_.size() < answers_.size()) answer = answers_[requests_.size()];
      requests_.push_back(seen);
    }
    if (answer.before) answer.before();
    r.status = answer.status;
    if (answer.status != 200) {
      r.set_content(answer.text, "text/plain");
      return;
    }
    const nlohmann::json reply = claude ? nlohmann::json{{"content", {{{"type", "text"}, {"text", answer.text}}}}}
                                        : nlohmann::json{{"choices", {{{"message", {{"content", answer.text}}}}}}};
    r.set_content(reply.dump(), "application/json");
  }

  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<Request> requests_;
  pelko::testing::HttpServer server_;
};

}  // namespace pelko::summary
