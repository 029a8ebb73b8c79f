#pragma once
// A stand-in for the analytics ingestion service on 127.0.0.1: takes the
// batches posted to "/batch/" and keeps every event of them in arrival order.
// It can answer 500 to every batch, or hang (read the batch, answer nothing
// until it is released or stops); a hung batch's events are kept all the same,
// so a test can tell what was posted from what was taken.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace pelko::testing {

class CaptureServer {
 public:
  enum class Mode { Accept, Fail, Hang };

  explicit CaptureServer(Mode mode = Mode::Accept);

  // The service's address without a path, for the client's host.
  std::string host() const;
  void set_mode(Mode mode);
  // Lets every hung batch answer 200.
  void release();

  // Every posted batch's body, parsed.
  std::vector<nlohmann::json> batches() const;
  // Every event of every batch; those named `event` when given.
  std::vector<nlohmann::json> events(std::string_view event = {}) const;
  // Waits until `count` events have been posted, at most `limit`.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_;
  bool released_ = false;
  std::vector<nlohmann::json> batches_;
  HttpServer server_;
};

}  // namespace pelko::testing
