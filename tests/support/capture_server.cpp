/*
 * Records the batches posted to it and answers as the current mode says. HTTP handler threads
 * write the shared state under one mutex, while the test thread takes copies or waits for a number
 * of events. A batch is stored before its answer is chosen, so it counts even when it is refused
 * or left hanging.
 */
#include "support/capture_server.hpp"

namespace pelko::testing {

CaptureServer::CaptureServer(Mode mode) : mode_(mode) {
  server_.server().Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
    Mode mode;
    {
      std::lock_guard lock(mutex_);
      // With exceptions turned off, a body that is not JSON becomes a discarded value; it is
      // stored, but the event readers skip it because it is not an object.
      batches_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      mode = mode_;
    }
    changed_.notify_all();
    if (mode == Mode::Hang) {
      // Waking every 20 ms lets the loop notice a stopping server even without a notification.
      std::unique_lock lock(mutex_);
      while (!released_ && !server_.stopping()) changed_.wait_for(lock, std::chrono::milliseconds(20));
      if (!released_) return;
    }
    if (mode == Mode::Fail) {
      res.status = 500;
      return;
    }
    res.set_content(R"({"status":1})", "application/json");
  });
}

std::string CaptureServer::host() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void CaptureServer::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void CaptureServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<nlohmann::json> CaptureServer::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<nlohmann::json> CaptureServer::events(std::string_view event) const {
  std::vector<nlohmann::json> out;
  for (const auto& batch : batches()) {
    if (!batch.is_object() || !batch.contains("batch")) continue;
    for (const auto& e : batch["batch"]) {
      if (event.empty() || e.value("event", "") == event) out.push_back(e);
    }
  }
  return out;
}

bool CaptureServer::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (true) {
    std::size_t seen = 0;
    for (const auto& batch : batches_) {
      if (batch.is_object() && batch.contains("batch")) seen += batch["batch"].size();
    }
    if (seen >= count) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

}  // namespace pelko::testing
