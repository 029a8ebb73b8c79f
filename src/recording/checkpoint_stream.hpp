#pragma once
// One FFmpeg writing a recording's checkpoints while the recording runs. Raw
// mono samples (f32le) go into its standard input as they come; FFmpeg
// encodes them as one AAC stream and its segment muxer cuts that stream into
// checkpoint files of `samples_per_checkpoint` samples each (a whole number of
// AAC frames of 1024 samples, so that every cut falls exactly between two
// frames): ".audio_chunk_NNN.mp4.tmp" in the checkpoints folder, numbered
// from `first_number`. Each file is complete (its index written, at the front)
// before FFmpeg names it on its standard output (its segment list); the owner
// then puts it in place under its checkpoint name.
//
// A crash of the application ends FFmpeg's input: FFmpeg then finishes the
// file under way, which the next start takes up like any half-written one.
//
// FFmpeg is watched while it runs: a write it does not take, or a checkpoint
// overdue (more than a second of audio past its end has gone in and FFmpeg
// has not finished it), is told once after `slow.after` and ends the run
// (FFmpeg killed) after `limit`. An FFmpeg that ends by itself is noticed at
// the owner's next call. Every failure leaves no FFmpeg running.
//
// Not thread-safe: one owner calls it; FFmpeg's output is read on a thread of
// the child, and the watch runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/process/child.hpp"
#include "recording/encode.hpp"

namespace pelko::recording {

// FFmpeg's name for checkpoint files while it writes them (a printf pattern
// of FFmpeg's, in the checkpoints folder, which is FFmpeg's working folder:
// the folder's own name never reaches the pattern).
inline constexpr std::string_view kCheckpointStreamPattern = ".audio_chunk_%03d.mp4.tmp";

// The samples per AAC frame: checkpoints hold a whole number of them.
inline constexpr std::uint64_t kAacFrameSamples = 1024;

// FFmpeg's arguments for the stream: samples from standard input into
// checkpoint files of `samples_per_checkpoint` samples (a multiple of
// kAacFrameSamples), numbered from `first_number`, each named on standard
// output when it is complete ("<file>,<start>,<end>", seconds).
std::vector<std::string> checkpoint_stream_arguments(std::uint32_t sample_rate, std::uint64_t samples_per_checkpoint,
                                                     std::uint32_t first_number);

class CheckpointStream {
 public:
  // Starts FFmpeg in `checkpoints_dir`. Errors: kFfmpegMissingForSaving
  // (NotFound) when `ffmpeg` is none; "Failed to spawn FFmpeg process: <cause>".
  static Result<std::unique_ptr<CheckpointStream>> start(const std::optional<std::filesystem::path>& ffmpeg,
                                                         const std::filesystem::path& checkpoints_dir,
                                                         std::uint32_t sample_rate,
                                                         std::uint64_t samples_per_checkpoint,
                                                         std::uint32_t first_number, std::chrono::milliseconds limit,
                                                         SlowRunNotice slow);
  CheckpointStream(const CheckpointStream&) = delete;
  CheckpointStream& operator=(const CheckpointStream&) = delete;
  // Kills FFmpeg when it still runs.
  ~CheckpointStream();

  // Hands the samples to FFmpeg, waiting while it takes them. A stop
  // requested on `cancel` kills FFmpeg. Errors: see failure().
  Status write(std::span<const float> samples, std::stop_token cancel = {});

  // The checkpoints FFmpeg completed since the last call, in order: the
  // samples each holds (the first is number first_number() + the count taken
  // before). The file of each is `temp_name(number)` in the folder.
  std::vector<std::uint64_t> take_finished();

  // Why the run cannot go on, once FFmpeg ended or was killed (nothing while
  // it runs): kFfmpegStopped (Cancelled) after a stop on a `cancel`;
  // "FFmpeg stopped responding for <n> ms" (Timeout) after the watch killed
  // it; "FFmpeg process failed with status: <status>"; "FFmpeg ended before
  // its input did"; "Failed to write audio to FFmpeg: <cause>". FFmpeg's
  // error output goes to the log.
  std::optional<Error> failure();

  // Ends the input and waits (watched, as a write) for FFmpeg to finish the
  // last checkpoint and end. Errors: as failure(), or none when it ended well.
  Status finish(std::stop_token cancel = {});

  // Kills FFmpeg and reaps it.
  void kill();

  std::uint32_t first_number() const { return first_number_; }
  std::uint64_t written_samples() const;
  static std::string temp_name(std::uint32_t number);

 private:
  struct Watch;
  CheckpointStream(process::Child child, std::shared_ptr<Watch> watch, std::uint32_t first_number);
  std::optional<Error> ended_failure(const process::ExitStatus& status, bool finished);

  process::Child child_;
  std::shared_ptr<Watch> watch_;
  std::jthread watcher_;
  std::uint32_t first_number_;
  std::optional<Error> failure_;
  bool reaped_ = false;
};

}  // namespace pelko::recording
