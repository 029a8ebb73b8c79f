#pragma once
// The duration FFmpeg's prober reads from a media file's container, in
// seconds; -1 when it cannot read one.

#include <filesystem>
#include <string>

#include "platform/process/run.hpp"

namespace pelko::testing {

inline double probed_duration(const std::filesystem::path& file) {
  auto out = process::run(process::Command("ffprobe").args(
      {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()}));
  return out && out->success() ? std::stod(out->stdout_data) : -1.0;
}

}  // namespace pelko::testing
