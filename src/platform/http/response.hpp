#pragma once

#include <string>

#include "platform/http/headers.hpp"

namespace pelko::http {

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The address that produced this response, after any redirects.
  std::string url;

  bool ok() const { return status >= 200 && status < 300; }
};

}  // namespace pelko::http
