#pragma once
// A real HTTP server on 127.0.0.1 for tests: binds a free port, serves on a
// background thread, and stops in its destructor.
//
// Register routes before the first request reaches them, either through the
// constructor's callback or through server() right after construction.
// Handlers that wait (slow, silent or trickling servers) wait through
// wait_for_stop(), so that stopping the server never hangs on them.

// Debian's libcpp-httplib is a compiled library built with these options; the
// header must see the same ones or class layouts disagree.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelko::testing {

class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(const std::function<void(httplib::Server&)>& routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  httplib::Server& server() { return server_; }

  // True once stop() has begun.
  bool stopping() const;
  // Waits up to `timeout`; returns true as soon as the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds timeout) const;
  // Wakes waiting handlers, stops serving and joins the server thread. Safe to
  // call more than once.
  void stop();

  // Response helpers for handlers.
  //
  // Sends `chunks` as a chunked body, one write each, pausing `gap` between
  // them; ends early when the server stops.
  void stream(httplib::Response& res, std::vector<std::string> chunks,
              std::chrono::milliseconds gap = std::chrono::milliseconds(0),
              std::string content_type = "text/plain");
  // Sends the status line and headers, then nothing until the server stops.
  void hang_after_headers(httplib::Response& res, std::string content_type = "text/plain");

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace pelko::testing
