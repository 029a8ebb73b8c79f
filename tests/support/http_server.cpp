#include "support/http_server.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

namespace pelko::testing {

HttpServer::HttpServer() : HttpServer([](httplib::Server&) {}) {}

HttpServer::HttpServer(const std::function<void(httplib::Server&)>& routes) {
  routes(server_);
  server_.set_tcp_nodelay(true);
  // An idle kept-alive connection holds a worker until this runs out, and
  // stopping waits for every worker.
  server_.set_keep_alive_timeout(1);

  // Binding also starts listening: connections queue from here on.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server could not bind to 127.0.0.1");
  auto listen_ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, listen_ended] {
    server_.listen_after_bind();
    *listen_ended = true;
  });

  // stop() is ignored until the accept loop runs, so it must be running
  // before anyone may call stop(). httplib offers no notification for this.
  while (!server_.is_running()) {
    if (*listen_ended) {
      thread_.join();
      throw std::runtime_error("test HTTP server could not start serving");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url(std::string_view path) const {
  std::string out = "http://127.0.0.1:" + std::to_string(port_);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

bool HttpServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool HttpServer::wait_for_stop(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return stop_cv_.wait_for(lock, timeout, [this] { return stopping_; });
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::stream(httplib::Response& res, std::vector<std::string> chunks, std::chrono::milliseconds gap,
                        std::string content_type) {
  auto pending = std::make_shared<std::vector<std::string>>(std::move(chunks));
  auto next = std::make_shared<std::size_t>(0);
  res.set_chunked_content_provider(content_type, [this, pending, next, gap](std::size_t, httplib::DataSink& sink) {
    if (*next == pending->size()) {
      sink.done();
      return true;
    }
    if (*next > 0 && gap.count() > 0 && wait_for_stop(gap)) return false;
    if (stopping()) return false;
    const std::string& chunk = (*pending)[(*next)++];
    return sink.write(chunk.data(), chunk.size());
  });
}

void HttpServer::hang_after_headers(httplib::Response& res, std::string content_type) {
  res.set_chunked_content_provider(content_type, [this](std::size_t, httplib::DataSink&) {
    wait_for_stop(std::chrono::hours(1));
    return false;
  });
}

}  // namespace pelko::testing
