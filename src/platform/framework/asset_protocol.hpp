#pragma once
// The asset protocol: files of the user's recordings folders for the page's
// audio and video elements. A request is served only when its path matches the
// scope's patterns and lies beneath one of the scope's roots; the file is
// opened once, beneath that root, without following any link and without
// leaving the root's mount, and the response is read from that descriptor.
// Serving reads the disk: call it off the main thread.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/framework/context.hpp"
#include "platform/framework/page_server.hpp"

namespace pelko::framework {

// The folders that the scope's "$AUDIO", "$VIDEO" and "$DOCUMENT" stand for.
struct ScopeRoots {
  std::filesystem::path audio;
  std::filesystem::path video;
  std::filesystem::path document;
};

// The most one response to a byte range carries; a longer range (an explicit
// end included) is answered with its first `kMaxRangeBytes` and the page asks
// again for the rest.
inline constexpr std::uint64_t kMaxRangeBytes = 8u << 20;

// Serves one request (the URL path is the percent-encoded absolute path):
//   403  a parent-folder step, a path outside the scope or beneath no root, a
//        link anywhere beneath the root, another mount, a root that is not a
//        real folder, a file that is not regular or has more than one link;
//   404  no such file;
//   200  the whole file, streamed from the opened descriptor (`file`);
//   206  a byte range, at most `max_range` bytes, read into `body` in pieces;
//   416  a range that starts past the end;
//   500  any other failure.
// With `media_only`, a file whose first bytes are no audio or video container
// the player reads (WAV, MP3, Ogg, FLAC, MP4/M4A, WebM/Matroska) is refused
// with 403, and the type is the one its content shows, not its name's.
HttpResponse serve_scoped_file(const AssetProtocolScope& scope, const ScopeRoots& roots, std::string_view url_path,
                               std::string_view range_header, std::uint64_t max_range = kMaxRangeBytes,
                               bool media_only = false);

// The scope's roots as folders (those whose folder variable is known).
std::vector<std::filesystem::path> served_roots(const AssetProtocolScope& scope, const ScopeRoots& roots);

// True when `path` (absolute, without parent-folder steps) matches one of the
// scope's patterns.
bool scope_allows(const AssetProtocolScope& scope, const ScopeRoots& roots, const std::filesystem::path& path);

}  // namespace pelko::framework
