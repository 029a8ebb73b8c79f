#include "platform/framework/asset_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/files/open.hpp"

namespace pelko::framework {
namespace {

namespace fs = std::filesystem;

// Reads of a byte range go to the disk in pieces of this size.
constexpr std::uint64_t kReadPiece = 1u << 20;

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

// A pattern or root with its folder variable replaced; empty when it names no
// absolute path (an unknown folder, say).
std::string expand(const std::string& pattern, const ScopeRoots& roots) {
  std::string expanded = pattern;
  for (const auto& [var, root] : {std::pair<std::string_view, const fs::path*>{"$AUDIO", &roots.audio},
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

// True when `target` (normalised) lies strictly beneath the folder `folder`.
bool strictly_beneath(const std::string& target, const std::string& folder, std::string* rest = nullptr) {
  std::string prefix = fs::path(folder).lexically_normal().string();
  if (!prefix.ends_with('/')) prefix += '/';
  if (!target.starts_with(prefix) || target.size() <= prefix.size()) return false;
  if (rest != nullptr) *rest = target.substr(prefix.size());
  return true;
}

struct Beneath {
  std::string root;
  std::string rest;  // relative to the root, never empty
};

std::optional<Beneath> find_root(const AssetProtocolScope& scope, const ScopeRoots& roots, const std::string& target) {
  for (const auto& root : scope.roots) {
    const std::string expanded = expand(root, roots);
    Beneath b;
    if (!expanded.empty() && strictly_beneath(target, expanded, &b.rest)) {
      b.root = expanded;
      return b;
    }
  }
  return std::nullopt;
}

// Reads `length` bytes at `offset` in pieces; false on a failure or a file
// that became shorter.
bool read_range(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t want = std::min(kReadPiece, length - done);
    const ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::vector<fs::path> served_roots(const AssetProtocolScope& scope, const ScopeRoots& roots) {
  std::vector<fs::path> out;
  for (const auto& root : scope.roots) {
    if (const std::string expanded = expand(root, roots); !expanded.empty()) out.emplace_back(expanded);
  }
  return out;
}

bool scope_allows(const AssetProtocolScope& scope, const ScopeRoots& roots, const fs::path& path) {
  if (!scope.enabled) return false;
  const std::string target = path.lexically_normal().string();
  for (const auto& pattern : scope.allow) {
    const std::string expanded = expand(pattern, roots);
    if (expanded.empty()) continue;
    if (expanded.ends_with("/**")) {
      if (strictly_beneath(target, expanded.substr(0, expanded.size() - 3))) return true;
    } else if (fs::path(expanded).lexically_normal().string() == target) {
      return true;
    }
  }
  return false;
}

namespace {

// The audio or video type the first bytes of a file show; none for anything
// else. The name is not asked: a page, a script or an image renamed to
// "audio.mp4" stays what it is.
std::optional<std::string_view> media_type_by_content(int fd) {
  unsigned char b[12] = {};
  const ssize_t n = ::pread(fd, b, sizeof b, 0);
  if (n < 4) return std::nullopt;
  auto at = [&](std::size_t offset, std::string_view magic) {
    return static_cast<std::size_t>(n) >= offset + magic.size() &&
           std::memcmp(b + offset, magic.data(), magic.size()) == 0;
  };
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  if (at(0, "OggS")) return "audio/ogg";
  if (at(0, "fLaC")) return "audio/flac";
  if (at(0, "ID3") || (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)) return "audio/mpeg";
  if (at(4, "ftyp")) return at(8, "M4A ") ? "audio/mp4" : "video/mp4";
  if (at(0, "\x1A\x45\xDF\xA3")) return "video/webm";
  return std::nullopt;
}

}  // namespace

HttpResponse serve_scoped_file(const AssetProtocolScope& scope, const ScopeRoots& roots, std::string_view url_path,
                               std::string_view range_header, std::uint64_t max_range, bool media_only) {
  std::string_view encoded = url_path;
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  std::string decoded = percent_decode(encoded);
  if (!decoded.starts_with('/')) decoded.insert(0, "/");
  const fs::path path(decoded);
  for (const auto& part : path) {
    if (part == "..") return status_response(403, "Forbidden");
  }
  if (decoded.find('\0') != std::string::npos || !scope_allows(scope, roots, path)) {
    return status_response(403, "Forbidden");
  }
  const auto beneath = find_root(scope, roots, path.lexically_normal().string());
  if (!beneath) return status_response(403, "Forbidden");

  // The root itself must be a real folder, not a link to somewhere else.
  const UniqueFd root(::open(beneath->root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return errno == ENOENT ? status_response(404, "Not Found") : status_response(403, "Forbidden");
  // No link of any kind is followed and no other mount is entered, so a name
  // swapped for a link at any moment is refused rather than followed; the
  // open does not block, so that a FIFO planted under a recording's name
  // cannot hold the reader (the file type is checked right after).
  auto opened = files::open_beneath(root.get(), beneath->rest, files::OpenFlags{.non_blocking = true});
  if (!opened) {
    const int err = opened.error();
    if (err == ENOENT || err == ENOTDIR) return status_response(404, "Not Found");
    if (err == ELOOP || err == EXDEV || err == EACCES || err == EPERM || err == ENXIO) {
      return status_response(403, "Forbidden");
    }
    return status_response(500, "Internal Server Error");
  }
  UniqueFd file = std::move(*opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return status_response(500, "Internal Server Error");
  // A second name for the file (a hard link) could lie anywhere on the disk:
  // the file would then not be ours to hand out.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return status_response(403, "Forbidden");
  (void)::fcntl(file.get(), F_SETFL, 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_range == 0) max_range = 1;

  HttpResponse r;
  r.mime = mime_type_for(decoded);
  if (media_only) {
    const auto media = media_type_by_content(file.get());
    if (!media) return status_response(403, "Forbidden");
    r.mime = std::string(*media);
  }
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
        const std::uint64_t end = std::min({last ? *last : size - 1, size - 1, *first + (max_range - 1)});
        range.emplace(*first, end);
      } else if (!first && last && *last > 0 && size > 0) {
        const std::uint64_t n = std::min<std::uint64_t>({*last, size, max_range});
        range.emplace(size - n, size - 1);
      }
    }
  }
  if (!range) {
    r.file = std::move(file);
    r.file_length = size;
    return r;
  }
  if (!read_range(file.get(), range->first, range->second - range->first + 1, r.body)) {
    return status_response(500, "Internal Server Error");
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, size));
  return r;
}

}  // namespace pelko::framework
