#pragma once
// The HTTP client. Copies share one configuration and may be used from any
// number of threads at once; each request runs on the calling thread.
//
// An HTTP error status is a response, not a failure: the caller reads the
// status. Failures carry these kinds:
//   Timeout      the total, stall or connect limit ran out (the message says which)
//   Cancelled    the stop token fired, or a streaming handler returned false
//   Unavailable  the host could not be resolved or connected to; or, with the
//                os error EACCES, plain HTTP to a loopback address whose
//                listening socket belongs to another user (nothing is sent;
//                the message says whose)
//   InvalidData  the URL is not an absolute http(s) address, the URL or a
//                redirect's target is outside Request::protocols, a header
//                field's name or value holds a character that cannot be sent
//                (nothing is sent there then), or the body passed
//                Request::max_response_bytes
//   Io           any other transfer failure (TLS, reset connection, too many
//                redirects, a refused cross-origin redirect)
// TLS always verifies peers against the system's certificate store. Requests
// to this machine never go through a proxy named in the environment.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace pelko::http {

class Client {
 public:
  struct Options {
    std::string user_agent = "Pelko";
  };

  // Called once with the final response's status and headers; false stops
  // the transfer with a Cancelled error.
  using ResponseHandler = std::function<bool(int status, const Headers& headers)>;
  // Called with each piece of the final response's body as it arrives; false
  // stops the transfer with a Cancelled error.
  using ChunkHandler = std::function<bool(std::string_view chunk)>;

  Client();
  explicit Client(Options options);

  Result<Response> send(const Request& request) const;

  // Delivers the body as it arrives instead of collecting it. Succeeds once the
  // whole body has been handed over.
  Status send_streaming(const Request& request, ResponseHandler on_response, ChunkHandler on_chunk) const;

 private:
  std::shared_ptr<const Options> options_;
};

}  // namespace pelko::http
