#pragma once
// Where the FFmpeg program is.

#include <filesystem>
#include <optional>

namespace pelko::audio {

// The FFmpeg executable: "ffmpeg" beside our own executable, else the first
// "ffmpeg" on the PATH; looked up once per process. None when there is none.
const std::optional<std::filesystem::path>& ffmpeg_path();

}  // namespace pelko::audio
