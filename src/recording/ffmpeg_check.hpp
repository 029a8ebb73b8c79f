#pragma once
// Whether a recording can be saved at all: before a recording starts, the
// FFmpeg it would save its audio with encodes a few milliseconds of silence
// exactly as a checkpoint does. Without this a recording would start, run
// and lose every checkpoint, and the person would learn it only at the stop.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::recording {

// The start's refusal when no FFmpeg was found: what is missing and how to get it.
inline constexpr std::string_view kFfmpegMissingForRecording =
    "FFmpeg is not installed, and Pelko needs it to save the audio of a recording. Install it with \"sudo apt "
    "install ffmpeg\" (Debian's ffmpeg package), then start Pelko again.";

// How long the trial encode may take: far longer than it ever does, short
// enough that a stuck FFmpeg does not hold the start for good.
inline constexpr std::chrono::milliseconds kFfmpegTrialLimit{20'000};

// Success when `ffmpeg` can encode a recording's audio (tried in a private
// temporary folder, removed afterwards). Otherwise the text the start is
// refused with:
//   kFfmpegMissingForRecording when `ffmpeg` is none;
//   "The FFmpeg at <path> does not work, so Pelko cannot save the audio of a
//   recording. <advice>" when the trial failed (its cause logged), the advice being
//   to reinstall Debian's package for the system's FFmpeg, else to remove
//   the one at <path> so that Debian's is used;
//   "Pelko could not try FFmpeg: <cause>" when no temporary folder could be made.
std::optional<std::string> ffmpeg_refusal(const std::optional<std::filesystem::path>& ffmpeg,
                                          std::chrono::milliseconds limit = kFfmpegTrialLimit);

}  // namespace pelko::recording
