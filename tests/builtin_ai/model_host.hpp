#pragma once
// A model host on 127.0.0.1 for the built-in model downloads: serves one
// file with byte ranges and misbehaves on request. Records every request's
// Range header.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "builtin_ai/catalogue.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"

namespace pelko::testing {

enum class Serve {
  Normal,           // 200, or 206 for "bytes=N-"
  IgnoreRange,      // always 200 with the whole file
  WrongRangeStart,  // 206 to a range request, but from byte 0 of the file
  StallHalfway,     // sends half of the body, then nothing
  Trickle,          // sends the body in small pieces with pauses
  NotFound,         // 404
};

class ModelHost {
 public:
  ModelHost()
      : server_([this](httplib::Server& s) {
          s.Get("/model.gguf", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        }) {}

  void serve(std::string bytes, Serve how = Serve::Normal) {
    std::lock_guard lock(mu_);
    bytes_ = std::move(bytes);
    how_ = how;
  }
  void set_behaviour(Serve how) {
    std::lock_guard lock(mu_);
    how_ = how;
  }
  // The Range header of each request so far ("" for none).
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::string url() const { return server_.url("/model.gguf"); }
  HttpServer& server() { return server_; }

  // Trusts `trusted` (the served bytes unless given) for `model`, fetched from here.
  builtin_ai::BuiltinModelOverride manifest(const std::string* trusted = nullptr) const {
    std::lock_guard lock(mu_);
    const std::string& bytes = trusted ? *trusted : bytes_;
    return {bytes.size(), sha256_hex(bytes), url()};
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    // The responses below set their own status and ranges.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string bytes;
    Serve how;
    {
      std::lock_guard lock(mu_);
      ranges_.push_back(range);
      bytes = bytes_;
      how = how_;
    }
    if (how == Serve::NotFound) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
      return;
    }
    std::size_t from = 0;
    if (!range.empty() && how != Serve::IgnoreRange) {
      from = std::stoull(range.substr(range.find('=') + 1));
      if (how == Serve::WrongRangeStart) from = 0;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                          std::to_string(bytes.size()));
    } else {
      res.status = 200;
    }
    auto body = std::make_shared<std::string>(bytes.substr(from));
    auto* server = &server_;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, how, server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = body->size() / 2;
                               if (how == Serve::StallHalfway && offset >= half) {
                                 server->wait_for_stop(std::chrono::seconds(30));
                                 return false;
                               }
                               std::size_t n = body->size() - offset;
                               if (how == Serve::StallHalfway) n = half - offset;
                               if (how == Serve::Trickle) {
                                 n = std::min<std::size_t>(n, 4096);
                                 if (offset > 0 && server->wait_for_stop(std::chrono::milliseconds(20))) return false;
                               }
                               return sink.write(body->data() + offset, n);
                             });
  }

  mutable std::mutex mu_;
  std::string bytes_;
  Serve how_ = Serve::Normal;
  std::vector<std::string> ranges_;
  HttpServer server_;
};

}  // namespace pelko::testing
