#pragma once
// Answers the requests of our own origin from the embedded interface (the
// asset protocol's files are in asset_protocol.hpp). The window layer turns the
// answer into a web-view response.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.hpp"
#include "platform/framework/assets.hpp"
#include "platform/framework/context.hpp"

namespace pelko::framework {

// The origin our pages are served from (custom URI scheme "pelko").
inline constexpr std::string_view kAppScheme = "pelko";
inline constexpr std::string_view kAppOrigin = "pelko://localhost";
// The scheme of the asset protocol (files of the user's recordings folders).
inline constexpr std::string_view kAssetScheme = "asset";

// True for a URI of our origin ("pelko://localhost/...").
bool is_app_uri(std::string_view uri);
// Whether the window may navigate (a frame included) to `uri`: our origin, or
// the empty document a frame starts with. Every other navigation is ignored.
bool navigation_allowed(std::string_view uri);
// The URI of a page path of our origin: "index.html" -> "pelko://localhost/",
// "settings" -> "pelko://localhost/settings".
std::string app_url(std::string_view page);

struct HttpResponse {
  int status = 200;
  std::string mime = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // the body, unless `file` is open
  UniqueFd file;          // the body is streamed from here, `file_length` bytes from offset 0
  std::uint64_t file_length = 0;
};

// Percent-decodes a URL path; invalid escapes stay as they are.
std::string percent_decode(std::string_view text);

// The key a request path resolves to ("/settings/" -> "/settings.html"), or an
// empty string. Candidates in order: the path, the path with ".html", the path
// with "/index.html"; a path whose last segment has no extension (a client-side
// route) falls back to "/index.html". `body` receives the decompressed file.
std::string resolve_asset(const AssetTable& assets, std::string_view url_path, std::string* body = nullptr);

// Serves one request path of our origin: 200 with the file and its content
// type (HTML pages also get the Content-Security-Policy header with their
// script hashes), or 404.
HttpResponse serve_page(const AssetTable& assets, const ContentSecurityPolicy& csp, std::string_view url_path);

}  // namespace pelko::framework
