#pragma once
// The two FFmpeg runs of a recording's audio: encoding raw mono samples,
// fed through a pipe, into an AAC file in an MP4 container, and joining such
// files into one without re-encoding. FFmpeg runs as a child process with an
// argument vector (never through a shell); the calling thread waits for it.
// A failure of any kind leaves no FFmpeg running: it is killed and reaped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::recording {

inline constexpr std::string_view kFfmpegMissingForSaving =
    "FFmpeg not found. The recording's audio cannot be saved without it: install it with \"sudo apt install "
    "ffmpeg\" (Debian's ffmpeg package), then start Pelko again.";
inline constexpr std::string_view kFfmpegMissingForJoining =
    "FFmpeg not found. The recording's audio cannot be finalized without it: install it with \"sudo apt install "
    "ffmpeg\" (Debian's ffmpeg package), then start Pelko again.";

inline constexpr std::string_view kFfmpegStopped = "FFmpeg was stopped before it finished";

// No limit on an FFmpeg run's time.
inline constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

// Told once when an FFmpeg run is still going after `after`: FFmpeg is stuck
// or the machine is far too busy, long before the run's limit ends it. Called
// on a thread of its own while the run goes on; it must not wait for the run.
struct SlowRunNotice {
  std::chrono::milliseconds after = kNoLimit;
  std::function<void()> notify;
};

// FFmpeg's arguments for encoding little-endian 32-bit float samples read from
// standard input into `output` (AAC low complexity, 192 kbit/s, MP4 with its
// index at the front). The output is overwritten, so FFmpeg never stops to
// ask, which would make it read the answer from our audio.
std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                          const std::filesystem::path& output);
// The same reading the samples from the file `input` instead.
std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                          const std::filesystem::path& input, const std::filesystem::path& output);
// FFmpeg's arguments for joining the files of a concat list into `output`,
// copying the streams; the output is overwritten.
std::vector<std::string> concat_arguments(const std::filesystem::path& list, const std::filesystem::path& output);

// Encodes `samples` (interleaved when `channels` > 1) into `output`. FFmpeg's
// error output is read while the samples are written, so a talkative FFmpeg
// never stalls the pipe. Errors:
//   "No audio data provided for encoding" (no process is started)
//   kFfmpegMissingForSaving (NotFound) when `ffmpeg` is none
//   "Failed to spawn FFmpeg process: <cause>"
//   "Failed to write audio to FFmpeg: <cause>" (FFmpeg ended or closed its input early)
//   "FFmpeg process failed with status: <exit status>" (FFmpeg's error output goes to the log)
//   "FFmpeg did not finish within <n> ms" (Timeout): it was killed at `limit`,
//   whether it stopped reading or stopped working
// On failure whatever FFmpeg wrote stays at `output`. A stop requested on
// `cancel` kills FFmpeg at once; the error is then kFfmpegStopped (Cancelled).
// `slow` is told when the run outlasts its `after`.
Status encode_audio_ffmpeg(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           const std::filesystem::path& output, const std::optional<std::filesystem::path>& ffmpeg,
                           std::stop_token cancel = {}, std::chrono::milliseconds limit = kNoLimit,
                           const SlowRunNotice& slow = {});
// The same for samples (f32le) already in the file `input`.
Status encode_file_ffmpeg(const std::filesystem::path& input, std::uint32_t sample_rate, std::uint16_t channels,
                          const std::filesystem::path& output, const std::optional<std::filesystem::path>& ffmpeg,
                          std::stop_token cancel = {}, std::chrono::milliseconds limit = kNoLimit,
                          const SlowRunNotice& slow = {});
// The same with the FFmpeg beside the executable.
Status encode_audio_ffmpeg(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           const std::filesystem::path& output);

// Joins the files listed in `list` (FFmpeg's concat format) into `output`.
// Errors: kFfmpegMissingForJoining (NotFound); "Failed to spawn FFmpeg
// process: <cause>"; "FFmpeg concat failed: <FFmpeg's error output>";
// kFfmpegStopped (Cancelled) when a stop requested on `cancel` killed it;
// "FFmpeg did not finish within <n> ms" (Timeout) when `limit` did.
Status concat_audio_ffmpeg(const std::filesystem::path& list, const std::filesystem::path& output,
                           const std::optional<std::filesystem::path>& ffmpeg, std::stop_token cancel = {},
                           std::chrono::milliseconds limit = kNoLimit);

}  // namespace pelko::recording
