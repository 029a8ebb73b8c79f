#pragma once
// A workspace's language model played on 127.0.0.1: the OpenAI-compatible
// chat endpoint ("/v1/chat/completions", which Ollama and custom endpoints
// answer) keeps the system and user messages of every request and replies
// with the text `answer` makes of the user message.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace pelko::testing {

class ChatStandIn {
 public:
  using Answer = std::function<std::string(const std::string& user)>;

  explicit ChatStandIn(Answer answer)
      : answer_(std::move(answer)), server_([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& r) {
            const auto body = nlohmann::json::parse(q.body);
            const std::string system = body.at("messages").at(0).at("content");
            const std::string user = body.at("messages").at(1).at("content");
            {
              std::lock_guard lock(mu_);
              systems_.push_back(system);
              users_.push_back(user);
            }
            const nlohmann::json reply = {{"choices", {{{"message", {{"content", answer_(user)}}}}}}};
            r.set_content(reply.dump(), "application/json");
          });
        }) {}

  // The address to store as the Ollama endpoint.
  std::string url() const { return server_.url(""); }
  std::vector<std::string> users() const {
    std::lock_guard lock(mu_);
    return users_;
  }
  std::vector<std::string> systems() const {
    std::lock_guard lock(mu_);
    return systems_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> users_;
  std::vector<std::string> systems_;
  HttpServer server_;
};

}  // namespace pelko::testing
