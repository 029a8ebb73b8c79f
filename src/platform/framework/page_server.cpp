/*
 * Maps request paths of the application's own origin to files in the embedded asset table and
 * builds the response. serve_page() relies on resolve_asset() for both the key and the body, and
 * the key found, not the requested path, then decides the content type and the policy header. The
 * URI helpers decide what counts as that origin.
 */
#include "platform/framework/page_server.hpp"


namespace pelko::framework {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool last_segment_has_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

HttpResponse status_response(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.body = text;
  return r;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool navigation_allowed(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::string app_url(std::string_view page) {
  std::string path(page);
  // Drops the 10 characters of "index.html": "docs/index.html" becomes "docs/".
  if (path.ends_with("index.html")) path.resize(path.size() - 10);
  if (!path.starts_with('/')) path.insert(0, "/");
  return std::string(kAppOrigin) + path;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      // "%2G" has no valid second digit, so the percent sign is copied and the scan goes on with
      // "2".
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string resolve_asset(const AssetTable& assets, std::string_view url_path, std::string* body) {
  std::string_view raw = url_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // "/settings/" gives "/settings", "/settings.html", "/settings/index.html" and, lacking a dot,
  // "/index.html"; a missing "/app.js" gets no such fallback and ends as a 404.
  std::vector<std::string> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html"};
  if (!last_segment_has_extension(path)) candidates.emplace_back("/index.html");
  for (const auto& key : candidates) {
    if (!assets.contains(key)) continue;
    auto data = assets.get(key);
    if (!data) continue;  // a body that does not decompress counts as absent
    if (body != nullptr) *body = std::move(*data);
    return key;
  }
  return {};
}

HttpResponse serve_page(const AssetTable& assets, const ContentSecurityPolicy& csp, std::string_view url_path) {
  HttpResponse r;
  const std::string key = resolve_asset(assets, url_path, &r.body);
  if (key.empty()) return status_response(404, "Not Found");
  r.mime = mime_type_for(key);
  if (key.ends_with(".html")) r.headers.emplace_back("Content-Security-Policy", csp.header(assets.script_hashes(key)));
  return r;
}

}  // namespace pelko::framework
