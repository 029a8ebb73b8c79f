/*
 * Finds the FFmpeg program to run, first beside the executable and then at the system path.
 * ffmpeg_path runs lookup_for_this_program once and keeps its answer; that function reads the
 * program's own location and leaves the choice to locate_ffmpeg, which can also be called directly
 * with other folders.
 */
#include "audio/ffmpeg.hpp"

#include <system_error>

#include "platform/base/log.hpp"
#include "platform/files/open.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::ffmpeg");

bool is_executable_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  return std::filesystem::is_regular_file(candidate, ec) && files::may_execute(candidate);
}

std::optional<std::filesystem::path> lookup_for_this_program() {
  kLog.debug("Starting search for ffmpeg executable");
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without our own path only the system's FFmpeg can be found.
  const auto found = ec ? locate_ffmpeg({}) : locate_ffmpeg(self.parent_path());
  if (!found) {
    kLog.error("FFmpeg not found beside the program nor at {}: recordings cannot be saved. {}", kSystemFfmpeg,
               kFfmpegInstallAdvice);
  } else if (*found == std::filesystem::path(kSystemFfmpeg)) {
    kLog.debug("Using the system's ffmpeg: {}", found->string());
  } else {
    kLog.debug("Found bundled ffmpeg: {}", found->string());
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& folder) {
  const auto candidate = folder / "ffmpeg";
  if (is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_ffmpeg(const std::filesystem::path& program_folder,
                                                   const std::filesystem::path& system_ffmpeg) {
  // An empty folder would make the candidate the relative path "ffmpeg", which is looked up in the
  // current folder.
  if (!program_folder.empty()) {
    if (auto beside = find_ffmpeg(program_folder)) return beside;
  }
  // A relative path is refused for the same reason: its meaning would change with the current
  // folder.
  if (system_ffmpeg.is_absolute() && is_executable_file(system_ffmpeg)) return system_ffmpeg;
  return std::nullopt;
}

const std::optional<std::filesystem::path>& ffmpeg_path() {
  // Initialisation of a local static is thread-safe: simultaneous first callers wait for one
  // lookup. An empty result is kept as well.
  static const std::optional<std::filesystem::path> path = lookup_for_this_program();
  return path;
}

}  // namespace pelko::audio
