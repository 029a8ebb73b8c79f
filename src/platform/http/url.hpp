#pragma once
// Absolute http and https addresses, checked before any connection is made.

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::http {

struct Url {
  std::string text;    // the normalised address
  std::string origin;  // "scheme://host:port", the port always present
  // The host names this machine: "localhost" or a name under ".localhost",
  // an IPv4 address in 127.0.0.0/8, or [::1].
  bool loopback = false;

  bool https() const { return text.starts_with("https://"); }
};

// Fails with InvalidData unless `text` is an absolute http or https URL. The
// message never repeats the address, which may carry a key in its query.
Result<Url> parse_url(std::string_view text);
// Resolves `reference` (absolute, or relative like a Location header) against
// the absolute `base`, then checks it as parse_url does.
Result<Url> resolve_url(std::string_view base, std::string_view reference);

}  // namespace pelko::http
