#pragma once
// Where the FFmpeg program is. Pelko runs only the FFmpeg placed beside its
// own executable (the build links Debian's ffmpeg there; a package installs it
// there): never one found on the PATH, in the current folder or named by the
// environment, and never a downloaded one.

#include <filesystem>
#include <optional>

namespace pelko::audio {

// "ffmpeg" in `folder` when it is an executable regular file (a link to one
// counts; a folder of that name does not). Nothing otherwise.
std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& folder);

// The FFmpeg beside the running executable, looked up on first use and kept
// for the life of the process: an FFmpeg placed later is not seen until the
// next start. A missing one is logged once, at the lookup.
const std::optional<std::filesystem::path>& ffmpeg_path();

}  // namespace pelko::audio
