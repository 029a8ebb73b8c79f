#pragma once
// A recording's audio on disk while it runs: the mixed 48 kHz mono signal is
// buffered and, every 30 seconds of audio (the checkpoint interval, which
// tests shorten), encoded into a numbered AAC
// checkpoint in the meeting folder's ".checkpoints" folder
// (audio_chunk_000.mp4, audio_chunk_001.mp4, ..., audio_chunk_1000.mp4). At
// stop, finalize() encodes the rest, joins the checkpoints without
// re-encoding into "audio.mp4" and removes ".checkpoints".
//
// A crash loses at most the audio since the last checkpoint; every finished
// checkpoint is a complete file of its own. A checkpoint is encoded under a
// temporary name (".audio_chunk_NNN.mp4.tmp") and renamed into place only when
// FFmpeg succeeded, so a half-written file never takes a checkpoint's name and
// a failed encode never stands in the way of the next attempt.
//
// Not thread-safe: the owner serialises calls (the recording saver holds it
// behind one lock, so no audio is added while the last checkpoint and the
// join run).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::recording {

// The audio one checkpoint holds, and so the most a crash can lose.
inline constexpr std::chrono::milliseconds kCheckpointInterval{30000};

// "audio_chunk_" + the number, at least three digits + ".mp4".
std::string checkpoint_file_name(std::uint32_t number);
// One line of FFmpeg's concat list: "file '<path>'\n" with each ' written '\''.
std::string concat_list_line(const std::filesystem::path& path);

class IncrementalAudioSaver {
 public:
  // Error: "Checkpoints directory does not exist: <path>" when
  // `meeting_folder`/.checkpoints is missing (the recording saver creates it).
  // `ffmpeg` none: every encode and the join fail with the FFmpeg-missing texts.
  // A checkpoint is written once `checkpoint_interval` of audio is pending
  // (at least one sample).
  static Result<IncrementalAudioSaver> create(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                                              std::optional<std::filesystem::path> ffmpeg,
                                              std::chrono::milliseconds checkpoint_interval = kCheckpointInterval);
  // The same with the FFmpeg beside the executable.
  static Result<IncrementalAudioSaver> create(std::filesystem::path meeting_folder, std::uint32_t sample_rate);

  // Keeps the samples; once the checkpoint interval's worth is pending,
  // writes them as the next checkpoint. A failed write keeps every pending
  // sample, and the next call tries again under the same number with more
  // audio.
  Status add_samples(std::vector<float> samples);
  // Writes the pending samples as the next checkpoint (nothing when none are
  // pending). Errors are those of encode_audio_ffmpeg, or the rename's.
  Status save_checkpoint(std::stop_token cancel = {});
  // Writes the pending samples, joins every checkpoint into audio.mp4 and
  // removes ".checkpoints"; returns audio.mp4's path. Errors:
  //   "No audio checkpoints to merge - recording may have failed"
  //   "Checkpoint file missing: <path>"
  //   "Checkpoint path cannot be listed for FFmpeg: <path>" (a line break in it)
  //   the FFmpeg-missing text, "FFmpeg concat failed: ...", and
  //   "Merged audio file was not created: <path>".
  // After a failed join the checkpoints stay in place. A stop requested on
  // `cancel` kills the FFmpeg run under way (the error's kind is Cancelled)
  // and removes a partly joined audio.mp4.
  Result<std::filesystem::path> finalize(std::stop_token cancel = {});

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t pending_samples() const { return pending_samples_; }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }

 private:
  IncrementalAudioSaver(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                        std::optional<std::filesystem::path> ffmpeg, std::chrono::milliseconds checkpoint_interval);

  std::vector<std::vector<float>> pending_chunks_;
  std::uint64_t pending_samples_ = 0;
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  std::uint64_t samples_per_checkpoint_;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_;
  std::optional<std::filesystem::path> ffmpeg_;
};

}  // namespace pelko::recording
