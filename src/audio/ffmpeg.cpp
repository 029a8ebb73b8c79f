#include "audio/ffmpeg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace pelko::audio {
namespace {

bool executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_ffmpeg() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && executable(self.parent_path() / "ffmpeg")) return self.parent_path() / "ffmpeg";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // only absolute folders: never the current one
    const auto candidate = std::filesystem::path(dir) / "ffmpeg";
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

const std::optional<std::filesystem::path>& ffmpeg_path() {
  static const std::optional<std::filesystem::path> path = find_ffmpeg();
  return path;
}

}  // namespace pelko::audio
