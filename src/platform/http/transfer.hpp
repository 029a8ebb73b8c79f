#pragma once
// One exchange with a server, without following redirects: the client's
// redirect loop calls this once per hop. Runs libcurl's multi interface so that
// a stop request wakes the wait at once, and keeps its own total and stall
// clocks so that a time-out says which limit ran out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"

namespace pelko::http::detail {

using ResponseHandler = std::function<bool(int status, const Headers& headers)>;
using ChunkHandler = std::function<bool(std::string_view chunk)>;

struct Exchange {
  Method method = Method::Get;
  std::string url;
  std::string origin;  // for messages and logs; never the full address
  bool loopback_host = false;  // the URL names this machine: no proxy
  bool https_only = false;     // libcurl refuses anything but https for this hop
  const Headers* headers = nullptr;
  const std::string* body = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  Timeouts timeouts;
  // A 3xx with a Location is a hop to follow: its body is dropped and the
  // handlers are not called.
  bool follow_redirects = false;
  std::stop_token stop;
  std::optional<std::size_t> max_response_bytes;
  std::string user_agent;
};

struct ExchangeOutcome {
  int status = 0;
  Headers headers;
  std::string effective_url;
  // Set when this exchange was a redirect to follow: its Location, which may be
  // relative to effective_url.
  std::optional<std::string> location;
};

Result<ExchangeOutcome> perform(const Exchange& exchange, const ResponseHandler& on_response,
                                const ChunkHandler& on_chunk);

}  // namespace pelko::http::detail
