#include "audio/ffmpeg.hpp"

#include <system_error>

#include "platform/base/log.hpp"
#include "platform/files/open.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::ffmpeg");

std::optional<std::filesystem::path> lookup_beside_executable() {
  kLog.debug("Starting search for ffmpeg executable");
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto found = find_ffmpeg(self.parent_path())) {
      kLog.debug("Found bundled ffmpeg: {}", found->string());
      return found;
    }
  }
  kLog.error("bundled ffmpeg executable not found; reinstall Pelko to restore the verified offline binary");
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& folder) {
  const auto candidate = folder / "ffmpeg";
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec) && files::may_execute(candidate)) return candidate;
  return std::nullopt;
}

const std::optional<std::filesystem::path>& ffmpeg_path() {
  static const std::optional<std::filesystem::path> path = lookup_beside_executable();
  return path;
}

}  // namespace pelko::audio
