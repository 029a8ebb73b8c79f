/*
 * Sorts the HTTP client's errors into the three failures the Ollama operations word for
 * themselves, and builds their JSON requests with redirects off, so a request body is not passed
 * on to another address.
 */
#include "llm/ollama/http_support.hpp"

#include <utility>

namespace pelko::ollama::detail {

SendFailure classify(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Timeout:
      return SendFailure::Timeout;
    case ErrorKind::Unavailable:
      return SendFailure::Connect;
    default:
      return SendFailure::Other;
  }
}

http::Request json_request(http::Method method, std::string url, std::string body) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.set("Content-Type", "application/json");
  request.redirects = http::RedirectPolicy::none();
  return request;
}

}  // namespace pelko::ollama::detail
