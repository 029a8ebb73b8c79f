/*
 * Parses an address with the shared URL parser and decides from the parsed parts rather than from
 * the raw text. Validation rejects in a fixed order (credentials, then query or fragment, then
 * scheme), so an address with several faults reports the first of them. The same loopback test
 * serves the validator and the public predicate, and no state is kept between calls.
 */
#include "llm/endpoint.hpp"

#include <array>

#include "common/text.hpp"
#include "common/url.hpp"

namespace pelko::llm {
namespace {

bool is_loopback(const common::Url& url) {
  switch (url.host_kind) {
    case common::UrlHostKind::Domain:
      return url.host == "localhost";  // the parser has lower-cased it
    case common::UrlHostKind::IPv4:
      return (url.ipv4 >> 24) == 127;
    case common::UrlHostKind::IPv6:
      return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

}  // namespace

Result<std::string> validate_llm_endpoint(std::string_view endpoint) {
  auto url = common::parse_absolute_url(common::trim_white_space(endpoint));
  if (!url) return fail("Endpoint must be a valid absolute URL", ErrorKind::InvalidData);
  if (!url->username.empty() || !url->password.empty())
    return fail("Endpoint URL must not include user credentials", ErrorKind::InvalidData);
  if (url->query || url->fragment)
    return fail("Endpoint URL must not include a query string or fragment", ErrorKind::InvalidData);
  if (url->scheme == "http") {
    if (!is_loopback(*url))
      return fail("Remote LLM endpoints must use HTTPS; HTTP is allowed only on loopback", ErrorKind::InvalidData);
  } else if (url->scheme != "https") {
    return fail("Endpoint scheme must be HTTPS or loopback HTTP", ErrorKind::InvalidData);
  }
  std::string text = url->serialize();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_loopback_endpoint(std::string_view endpoint) {
  auto url = common::parse_absolute_url(endpoint);
  return url && is_loopback(*url);
}

std::string endpoint_for_log(std::string_view endpoint) {
  auto url = common::parse_absolute_url(common::trim_white_space(endpoint));
  if (!url || !url->has_host()) return "<unreadable address>";
  return url->scheme + "://" + url->host;
}

}  // namespace pelko::llm
