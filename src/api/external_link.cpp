/*
 * Decides whether a link may be opened and, if so, passes it to the launcher. Validation parses
 * the text, rules out the parts a plain link does not need and compares the host with a fixed
 * list; opening starts only after that succeeds.
 */
#include "api/external_link.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pelko::api {
namespace {

// The sizes must be compared first, because std::equal reads as many characters from b as a holds.
// Bytes outside A to Z must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Result<common::Url> validate_external_link(std::string_view link) {
  if (link.find_first_of("&;<>`|") != std::string_view::npos)
    return fail("External link contains unsupported characters", ErrorKind::InvalidData);
  auto url = common::parse_absolute_url(common::trim_white_space(link));
  if (!url) return fail("External link must be a valid HTTPS URL", ErrorKind::InvalidData);
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->port || url->query ||
      url->fragment)
    return fail("External link is not permitted", ErrorKind::InvalidData);
  if (!url->has_host() || url->host.empty()) return fail("External link host is required", ErrorKind::InvalidData);
  const bool allowed = std::any_of(ALLOWED_EXTERNAL_LINK_HOSTS.begin(), ALLOWED_EXTERNAL_LINK_HOSTS.end(),
                                   [&](std::string_view h) { return equal_ignoring_ascii_case(url->host, h); });
  if (!allowed) return fail("External link host is not permitted", ErrorKind::InvalidData);
  return std::move(*url);
}

Result<nlohmann::ordered_json> open_external_url(std::string_view url, const process::Launcher& launch) {
  auto link = validate_external_link(url);
  if (!link) return fail(link.error());
  // The launcher gets text rebuilt from the parsed link, not the caller's string, so what is
  // opened is what was checked.
  if (!launch(link->serialize())) return fail("Failed to open the external link");
  return nullptr;
}

}  // namespace pelko::api
