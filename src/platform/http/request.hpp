#pragma once
// One HTTP request as the client sends it: what to send, how long to wait, which
// redirects to follow, and how the caller can call it off.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/headers.hpp"

namespace pelko::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };

std::string_view to_string(Method method);

// A zero duration means "no limit".
struct Timeouts {
  // The whole exchange, redirects included, up to the last body byte.
  std::chrono::milliseconds total{0};
  // Establishing the connection (name lookup, TCP and TLS handshakes).
  std::chrono::milliseconds connect{30'000};
  // The longest quiet spell: no byte received (nor sent, while uploading).
  std::chrono::milliseconds stall{0};
};

struct RedirectPolicy {
  // How many redirects to follow; 0 returns the 3xx response to the caller.
  int max_redirects = 0;
  // Refuses a redirect to another scheme, host or port (an error, not the 3xx).
  bool same_origin_only = false;

  static RedirectPolicy none() { return {}; }
  static RedirectPolicy follow(int max_redirects = 10, bool same_origin_only = false) {
    return {max_redirects, same_origin_only};
  }
};

// Which addresses a request may reach. Checked on the first address and on
// every redirect hop before anything is sent there (a refused hop fails with
// InvalidData, naming the origin it would have gone to), and handed to libcurl
// for each hop as well.
enum class Protocols {
  HttpOrHttps,
  HttpsOnly,
  // https anywhere; plain http only to this machine, where the listening
  // socket's owner is checked (a server of the user's own stands in for a
  // remote host in tests and local set-ups).
  HttpsOrLoopbackHttp,
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // A redirect to another origin drops Authorization, Proxy-Authorization and
  // Cookie. Requests carrying a key in any other header should use
  // RedirectPolicy::same_origin_only or follow no redirects.
  Headers headers;
  std::string body;
  Timeouts timeouts;
  RedirectPolicy redirects;
  Protocols protocols = Protocols::HttpOrHttps;
  // Cancels the request; the call returns a Cancelled error promptly.
  std::stop_token stop;
  // Fails the request (InvalidData) once the body would grow past this size.
  std::optional<std::size_t> max_response_bytes;

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
  static Request post(std::string url, std::string body, std::string content_type) {
    Request r;
    r.method = Method::Post;
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers.set("Content-Type", std::move(content_type));
    return r;
  }
};

}  // namespace pelko::http
