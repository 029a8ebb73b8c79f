#pragma once

#include <string>
#include <string_view>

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

// The standard reason phrase of a status code ("Not Found"); empty for a code
// without one.
std::string_view reason_phrase(int status);
// The code and its reason phrase, "404 Not Found"; "599 <unknown status code>"
// for a code without a phrase.
std::string status_text(int status);

}  // namespace pelko::http
