#include "platform/framework/page_server.hpp"

#include <charconv>
#include <fstream>
#include <optional>

#include <fmt/format.h>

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

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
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
  if (path.ends_with("index.html")) path.resize(path.size() - 10);
  if (!path.starts_with('/')) path.insert(0, "/");
  return std::string(kAppOrigin) + path;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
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

namespace {

// A pattern with its folder variable replaced; empty when it names no absolute
// path (an unknown folder, say).
std::string expand_pattern(const std::string& pattern, const ScopeRoots& roots) {
  std::string expanded = pattern;
  for (const auto& [var, root] : {std::pair<std::string_view, const std::filesystem::path*>{"$AUDIO", &roots.audio},
                                  {"$VIDEO", &roots.video},
                                  {"$DOCUMENT", &roots.document}}) {
    if (expanded.starts_with(var)) {
      if (root->empty()) expanded.clear();
      else expanded = root->string() + expanded.substr(var.size());
    }
  }
  if (expanded.empty() || expanded.front() != '/') return {};
  return expanded;
}

// With `resolve_links`, the pattern's folder is taken as the folder it leads
// to, for comparing with a path whose links are resolved.
std::string pattern_path(const std::string& text, bool resolve_links) {
  std::filesystem::path path(text);
  if (resolve_links) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return resolved.string();
  }
  return path.lexically_normal().string();
}

bool allowed(const AssetProtocolScope& scope, const ScopeRoots& roots, const std::filesystem::path& path,
             bool resolve_links) {
  if (!scope.enabled) return false;
  const std::string target = path.lexically_normal().string();
  for (const auto& pattern : scope.allow) {
    const std::string expanded = expand_pattern(pattern, roots);
    if (expanded.empty()) continue;
    if (expanded.ends_with("/**")) {
      const std::string prefix = pattern_path(expanded.substr(0, expanded.size() - 3), resolve_links) + "/";
      if (target.starts_with(prefix) && target.size() > prefix.size()) return true;
    } else if (pattern_path(expanded, resolve_links) == target) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool scope_allows(const AssetProtocolScope& scope, const ScopeRoots& roots, const std::filesystem::path& path) {
  return allowed(scope, roots, path, /*resolve_links=*/false);
}

HttpResponse serve_scoped_file(const AssetProtocolScope& scope, const ScopeRoots& roots, std::string_view url_path,
                               std::string_view range_header, std::size_t max_range) {
  std::string_view encoded = url_path;
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  std::string decoded = percent_decode(encoded);
  if (!decoded.starts_with('/')) decoded.insert(0, "/");
  const std::filesystem::path path(decoded);
  for (const auto& part : path) {
    if (part == "..") return status_response(403, "Forbidden");
  }
  if (decoded.find('\0') != std::string::npos || !scope_allows(scope, roots, path)) {
    return status_response(403, "Forbidden");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return status_response(404, "Not Found");
  // A link inside the recordings folders must not lead out of them: the file
  // the path leads to has to lie in the scope as well.
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec || !allowed(scope, roots, real, /*resolve_links=*/true)) return status_response(403, "Forbidden");
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return status_response(500, "Internal Server Error");

  HttpResponse r;
  r.mime = mime_type_for(decoded);
  r.headers.emplace_back("Accept-Ranges", "bytes");

  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // inclusive
  if (range_header.starts_with("bytes=")) {
    std::string_view spec = range_header.substr(6);
    spec = spec.substr(0, spec.find(','));
    const std::size_t dash = spec.find('-');
    if (dash != std::string_view::npos) {
      const auto first = parse_u64(spec.substr(0, dash));
      const auto last = parse_u64(spec.substr(dash + 1));
      if (first && (!last || *last >= *first)) {
        if (*first >= size) {
          HttpResponse bad = status_response(416, "Range Not Satisfiable");
          bad.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
          return bad;
        }
        std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
        if (!last) end = std::min(end, *first + max_range - 1);
        range.emplace(*first, end);
      } else if (!first && last && *last > 0 && size > 0) {
        const std::uint64_t n = std::min<std::uint64_t>({*last, size, max_range});
        range.emplace(size - n, size - 1);
      }
    }
  }
  if (!range) {
    r.file = path;
    return r;
  }
  const std::uint64_t length = range->second - range->first + 1;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(range->first));
  r.body.resize(length);
  in.read(r.body.data(), static_cast<std::streamsize>(length));
  if (!in) return status_response(500, "Internal Server Error");
  r.status = 206;
  r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, size));
  return r;
}

}  // namespace pelko::framework
