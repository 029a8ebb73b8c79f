#pragma once
// How the Ollama operations tell the failures of an exchange apart: each
// operation words the three kinds in its own way.

#include <string>

#include "platform/base/result.hpp"
#include "platform/http/request.hpp"

namespace pelko::ollama::detail {

enum class SendFailure {
  Timeout,  // a limit of the request ran out
  Connect,  // the server could not be reached (refused, unreachable, name unknown)
  Other,
};

SendFailure classify(const Error& error);

// A JSON request to `url` that follows no redirect and carries no
// authorisation; `body` is sent as application/json.
http::Request json_request(http::Method method, std::string url, std::string body);

}  // namespace pelko::ollama::detail
