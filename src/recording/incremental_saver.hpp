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
// Every FFmpeg run has a time limit, so an FFmpeg that stops reading cannot
// hold the saver (and the stop waiting on it): a run past its limit is killed
// and its samples stay pending. After a failed checkpoint the next attempts
// back off. Pending audio is bounded in memory: past the bound it goes to
// ".checkpoints/pending.raw" (48 kHz mono f32le), from which the next
// checkpoint is encoded; when that file cannot be written either (a full
// disk), the audio stays in memory up to a larger bound, and only audio beyond
// that bound is dropped (counted in lost_samples()): what was captured before
// the disk filled is kept.
//
// Not thread-safe: the owner serialises calls (the recording saver holds it
// behind one lock, so no audio is added while the last checkpoint and the
// join run).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::recording {

// The audio one checkpoint holds, and so the most a crash can lose.
inline constexpr std::chrono::milliseconds kCheckpointInterval{30000};

// The raw audio a folder keeps when it could not be encoded yet.
inline constexpr std::string_view kPendingAudioFile = "pending.raw";

// "audio_chunk_" + the number, at least three digits + ".mp4".
std::string checkpoint_file_name(std::uint32_t number);
// One line of FFmpeg's concat list: "file '<path>'\n" with each ' written '\''.
std::string concat_list_line(const std::filesystem::path& path);

// The checkpoints' time limits, back-off and memory bound.
struct CheckpointTuning {
  // An encode may take this long, plus a quarter of its audio's duration.
  std::chrono::milliseconds encode_limit{std::chrono::seconds(60)};
  // A join may take this long, plus a second per checkpoint.
  std::chrono::milliseconds join_limit{std::chrono::seconds(60)};
  // The wait after a failed checkpoint, doubled after each further failure
  // up to retry_delay_max.
  std::chrono::milliseconds retry_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds retry_delay_max{std::chrono::seconds(60)};
  // Pending audio kept in memory before it goes to the pending file; 0: two
  // checkpoints' worth.
  std::uint64_t memory_samples = 0;
  // While the pending file cannot be written (a full disk), pending audio
  // stays in memory up to this bound (0: ten minutes of audio, about 110 MB);
  // audio beyond it is dropped, so that what was captured first is kept.
  // Writing the pending file is tried again after the same back-off as a
  // failed checkpoint.
  std::uint64_t memory_limit_samples = 0;
  // A checkpoint's encode still running after this long is told to the
  // saver's slow-encode listener (a healthy one takes a fraction of a second).
  std::chrono::milliseconds slow_encode{std::chrono::seconds(10)};
};

class IncrementalAudioSaver {
 public:
  using Tuning = CheckpointTuning;

  // Error: "Checkpoints directory does not exist: <path>" when
  // `meeting_folder`/.checkpoints is missing (the recording saver creates it).
  // `ffmpeg` none: every encode and the join fail with the FFmpeg-missing texts.
  // A checkpoint is written once `checkpoint_interval` of audio is pending
  // (at least one sample).
  static Result<IncrementalAudioSaver> create(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                                              std::optional<std::filesystem::path> ffmpeg,
                                              std::chrono::milliseconds checkpoint_interval = kCheckpointInterval,
                                              Tuning tuning = {});
  // The same with the FFmpeg beside the executable.
  static Result<IncrementalAudioSaver> create(std::filesystem::path meeting_folder, std::uint32_t sample_rate);
  // Takes up what an earlier run left in ".checkpoints": the checkpoints
  // numbered from 000 without a gap, then a half-written one
  // (".audio_chunk_NNN.mp4.tmp") when FFmpeg can read it as it is (copied
  // into place; otherwise left alone), then the pending file as the pending
  // audio. finalize() then joins all of it. Errors: as create().
  static Result<IncrementalAudioSaver> resume(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                                              std::optional<std::filesystem::path> ffmpeg, Tuning tuning = {});

  // Keeps the samples; once the checkpoint interval's worth is pending,
  // writes them as the next checkpoint. A failed write keeps every pending
  // sample, and a call after the back-off tries again under the same number
  // with more audio. `encode` false only keeps the samples (a stop under way
  // takes them all at once).
  Status add_samples(std::vector<float> samples, std::stop_token cancel = {}, bool encode = true);
  // Writes the pending samples as the next checkpoint (nothing when none are
  // pending). Errors are those of encode_audio_ffmpeg (a run past its limit:
  // Timeout), the pending file's, or the rename's.
  Status save_checkpoint(std::stop_token cancel = {});
  // Writes the pending samples, joins every checkpoint into audio.mp4 and
  // removes ".checkpoints"; returns audio.mp4's path. Errors:
  //   "No audio checkpoints to merge - recording may have failed"
  //   "Checkpoint file missing: <path>"
  //   "Checkpoint path cannot be listed for FFmpeg: <path>" (a line break in it)
  //   the FFmpeg-missing text, "FFmpeg concat failed: ...", and
  //   "Merged audio file was not created: <path>".
  // When the last checkpoint fails, the checkpoints before it are joined all
  // the same (its audio, kept in the pending file, is counted in
  // unsaved_samples() and its error is tail_error()); without any checkpoint
  // that error is returned and the audio stays in the pending file. After a
  // failed join the checkpoints stay in place. A join past its limit is
  // killed (Timeout). A stop requested on `cancel` kills the FFmpeg run under
  // way (the error's kind is Cancelled), keeps the pending audio in the
  // pending file and removes a partly joined audio.mp4.
  Result<std::filesystem::path> finalize(std::stop_token cancel = {});

  // Stores the samples still pending into the pending file. Errors: the file's.
  Status keep_pending();

  // Called (on a thread of its own, while the encode goes on) when a
  // checkpoint's encode outlasts Tuning::slow_encode.
  void set_slow_encode_listener(std::function<void()> listener) { slow_listener_ = std::move(listener); }

  // A checkpoint failed and none has succeeded since.
  bool failing() const { return failures_ > 0; }
  // Samples dropped because neither memory nor the pending file could hold them.
  std::uint64_t lost_samples() const { return lost_samples_; }
  // Pending samples on disk (in the pending file) and only in memory.
  std::uint64_t spilled_samples() const { return spilled_samples_; }
  std::uint64_t memory_only_samples() const { return memory_samples_; }
  // Samples in the checkpoints written so far.
  std::uint64_t checkpointed_samples() const { return checkpointed_samples_; }
  // After finalize(): samples not in audio.mp4 (dropped or in a failed last checkpoint).
  std::uint64_t unsaved_samples() const { return unsaved_samples_; }
  const std::optional<Error>& tail_error() const { return tail_error_; }

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t pending_samples() const { return pending_samples_; }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }

 private:
  IncrementalAudioSaver(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                        std::optional<std::filesystem::path> ffmpeg, std::chrono::milliseconds checkpoint_interval,
                        Tuning tuning);
  std::chrono::milliseconds encode_limit() const;

  Tuning tuning_;
  std::vector<std::vector<float>> pending_chunks_;  // in memory
  std::uint64_t memory_samples_ = 0;
  std::uint64_t spilled_samples_ = 0;  // in the pending file, before those in memory
  std::uint64_t pending_samples_ = 0;  // both
  std::uint64_t lost_samples_ = 0;
  std::uint64_t unsaved_samples_ = 0;
  std::optional<Error> tail_error_;
  std::uint64_t checkpointed_samples_ = 0;
  unsigned failures_ = 0;
  std::chrono::steady_clock::time_point next_attempt_{};
  unsigned spill_failures_ = 0;
  std::chrono::steady_clock::time_point next_spill_{};
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  std::uint64_t samples_per_checkpoint_;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_;
  std::optional<std::filesystem::path> ffmpeg_;
  std::function<void()> slow_listener_;
};

}  // namespace pelko::recording
