#pragma once
// A model host on 127.0.0.1 for the download tests: serves named files with
// byte ranges, and misbehaves on request (ignores ranges, refuses them, goes
// quiet or drops the connection half-way, trickles). Records every request.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "parakeet_engine/catalog.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"

namespace pelko::parakeet_engine::testing {

enum class Serve {
  Normal,          // 200, or 206 for "bytes=N-"
  IgnoreRange,     // always 200 with the whole file
  Refuse416,       // 416 to any range request, 200 otherwise
  CompleteThen416, // writes the rest of the file to `complete_path` on disk, then answers 416
  StallHalfway,    // sends half of the body, then nothing
  DropHalfway,     // sends half of the body, then closes the connection
  Trickle,         // sends the body in small pieces with pauses
  NotFound,        // 404
};

struct HostRequest {
  std::string file;
  std::string range;  // the Range header, empty when none
};

class ModelHost {
 public:
  ModelHost()
      : server_([this](httplib::Server& s) {
          s.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        }) {}

  void serve(const std::string& file, std::string bytes, Serve how = Serve::Normal) {
    std::lock_guard lock(mu_);
    files_[file] = {std::move(bytes), how};
  }
  void set_behaviour(const std::string& file, Serve how) {
    std::lock_guard lock(mu_);
    files_[file].how = how;
  }
  void set_complete_path(const std::string& file, std::filesystem::path path) {
    std::lock_guard lock(mu_);
    files_[file].complete_path = std::move(path);
  }

  std::vector<HostRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  std::string url(const std::string& file) const { return server_.url("/files/" + file); }

  // A test manifest trusting the served files of `model` (its bytes as they
  // are served, at this host's addresses); `digest_of` may replace digests.
  std::map<std::string, ParakeetFileOverride> manifest() const {
    std::lock_guard lock(mu_);
    std::map<std::string, ParakeetFileOverride> out;
    for (const auto& [name, f] : files_) out[name] = {f.bytes.size(), pelko::testing::sha256_hex(f.bytes), url(name)};
    return out;
  }

  const std::string& bytes(const std::string& file) const { return files_.at(file).bytes; }
  pelko::testing::HttpServer& server() { return server_; }

 private:
  struct File {
    std::string bytes;
    Serve how = Serve::Normal;
    std::filesystem::path complete_path;
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const std::string range = req.get_header_value("Range");
    // The responses below set their own status and ranges.
    const_cast<httplib::Request&>(req).ranges.clear();
    File file;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({name, range});
      auto it = files_.find(name);
      if (it == files_.end() || it->second.how == Serve::NotFound) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      }
      file = it->second;
    }
    std::size_t from = 0;
    if (!range.empty() && file.how != Serve::IgnoreRange) {
      if (file.how == Serve::Refuse416) {
        res.status = 416;
        return;
      }
      if (file.how == Serve::CompleteThen416) {
        std::ofstream(file.complete_path, std::ios::binary | std::ios::trunc) << file.bytes;
        res.status = 416;
        return;
      }
      from = std::stoull(range.substr(range.find('=') + 1));
      if (from >= file.bytes.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(file.bytes.size() - 1) + "/" +
                         std::to_string(file.bytes.size()));
    } else {
      res.status = 200;
    }
    auto body = std::make_shared<std::string>(file.bytes.substr(from));
    const auto how = file.how;
    auto* server = &server_;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, how, server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = body->size() / 2;
                               if ((how == Serve::StallHalfway || how == Serve::DropHalfway) && offset >= half) {
                                 if (how == Serve::StallHalfway) server->wait_for_stop(std::chrono::seconds(30));
                                 return false;
                               }
                               std::size_t n = body->size() - offset;
                               if (how == Serve::StallHalfway || how == Serve::DropHalfway) n = half - offset;
                               if (how == Serve::Trickle) {
                                 n = std::min<std::size_t>(n, 512);
                                 if (offset > 0 && server->wait_for_stop(std::chrono::milliseconds(20))) return false;
                               }
                               return sink.write(body->data() + offset, n);
                             });
  }

  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<HostRequest> requests_;
  pelko::testing::HttpServer server_;
};

}  // namespace pelko::parakeet_engine::testing
