#include "api/external_link.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pelko::api {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::expected<common::Url, std::string> validate_external_link(std::string_view link) {
  if (link.find_first_of("&;<>`|") != std::string_view::npos)
    return std::unexpected("External link contains unsupported characters");
  auto url = common::parse_absolute_url(common::trim_white_space(link));
  if (!url) return std::unexpected("External link must be a valid HTTPS URL");
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->port || url->query ||
      url->fragment)
    return std::unexpected("External link is not permitted");
  if (!url->has_host() || url->host.empty()) return std::unexpected("External link host is required");
  const bool allowed = std::any_of(ALLOWED_EXTERNAL_LINK_HOSTS.begin(), ALLOWED_EXTERNAL_LINK_HOSTS.end(),
                                   [&](std::string_view h) { return equal_ignoring_ascii_case(url->host, h); });
  if (!allowed) return std::unexpected("External link host is not permitted");
  return std::move(*url);
}

ApiReply open_external_url(std::string_view url, const process::Launcher& launch) {
  auto link = validate_external_link(url);
  if (!link) return std::unexpected(link.error());
  if (!launch(link->serialize())) return std::unexpected("Failed to open the external link");
  return nullptr;
}

}  // namespace pelko::api
