#pragma once
// Where the FFmpeg program is. Pelko runs an FFmpeg placed beside its own
// executable (a build links Debian's ffmpeg there), else the system's, Debian's
// ffmpeg package, at its absolute path /usr/bin/ffmpeg (an installed package
// carries none: install.sh checks that the system's is there). Never one found
// on the PATH, in the current folder or named by the environment, and never a
// downloaded one: what runs is either ours or the distribution's.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelko::audio {

// The system's FFmpeg, as Debian's ffmpeg package installs it.
inline constexpr std::string_view kSystemFfmpeg = "/usr/bin/ffmpeg";

// What a person does when no FFmpeg is found (the window's start-up notice and
// every error a save gives then end with it).
inline constexpr std::string_view kFfmpegInstallAdvice =
    "Install FFmpeg with \"sudo apt install ffmpeg\" (Debian's ffmpeg package), then start Pelko again.";

// "ffmpeg" in `folder` when it is an executable regular file (a link to one
// counts; a folder of that name does not). Nothing otherwise.
std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& folder);

// The FFmpeg a program in `program_folder` runs: find_ffmpeg(program_folder),
// else `system_ffmpeg` when it is an executable regular file, else nothing.
std::optional<std::filesystem::path> locate_ffmpeg(const std::filesystem::path& program_folder,
                                                   const std::filesystem::path& system_ffmpeg = kSystemFfmpeg);

// locate_ffmpeg for the running executable, looked up on first use and kept
// for the life of the process: an FFmpeg installed later is not seen until the
// next start. Which one was found, or that none was, is logged once, at the
// lookup.
const std::optional<std::filesystem::path>& ffmpeg_path();

}  // namespace pelko::audio
