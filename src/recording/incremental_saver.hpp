#pragma once
// A recording's audio on disk while it runs: the mixed 48 kHz mono signal
// goes, as it comes, to one FFmpeg for the whole recording (a
// CheckpointStream), which writes a numbered AAC checkpoint every 30 seconds
// of audio (the checkpoint interval, which tests shorten, rounded up to whole
// AAC frames) into the meeting folder's ".checkpoints" folder
// (audio_chunk_000.mp4, audio_chunk_001.mp4, ..., audio_chunk_1000.mp4). At
// stop, finalize() ends FFmpeg's input so that it completes the last
// checkpoint, joins the checkpoints without re-encoding into "audio.mp4" and
// removes ".checkpoints".
//
// A crash loses at most the audio since the last checkpoint; every finished
// checkpoint is a complete file of its own. FFmpeg writes a checkpoint under
// a temporary name (".audio_chunk_NNN.mp4.tmp") and names it when it is
// complete; only then is it put in place (flushed and renamed), so a
// half-written file never takes a checkpoint's name. The samples of the
// checkpoint under way stay pending in memory until FFmpeg completed it.
//
// FFmpeg is watched (see CheckpointStream): one that stops taking audio, or
// takes it and completes no checkpoint, is told to the slow-encode listener
// after Tuning::slow_encode and killed after its limit; one that ends is
// noticed at the next call. Its pending samples stay pending, the next
// attempt (after a back-off that grows with each failure) starts a new FFmpeg
// with them, and a failure never leaves an FFmpeg running. Pending audio is
// bounded in memory: while no FFmpeg takes it, past the bound it goes to
// ".checkpoints/pending.raw" (48 kHz mono f32le), which the next attempt
// encodes as one checkpoint of its own (one FFmpeg run) before a new FFmpeg
// takes the audio as it comes; when that file cannot be written either (a
// full disk), the audio stays in memory up to a larger bound, and only audio
// beyond that bound is dropped (counted in lost_samples()): what was captured
// before the disk filled is kept. The pending file never holds audio a
// running FFmpeg may still complete a checkpoint of.
//
// Not thread-safe: the owner serialises calls (the recording saver holds it
// behind one lock, so no audio is added while the last checkpoint and the
// join run).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "recording/checkpoint_stream.hpp"

namespace pelko::recording {

// The audio one checkpoint holds (rounded up to whole AAC frames of 1024
// samples: 30.016 s), and so about the most a crash can lose.
inline constexpr std::chrono::milliseconds kCheckpointInterval{30000};

// The raw audio a folder keeps when it could not be encoded yet.
inline constexpr std::string_view kPendingAudioFile = "pending.raw";

// "audio_chunk_" + the number, at least three digits + ".mp4".
std::string checkpoint_file_name(std::uint32_t number);
// One line of FFmpeg's concat list: "file '<path>'\n" with each ' written '\''.
std::string concat_list_line(const std::filesystem::path& path);

// The checkpoints' time limits, back-off and memory bound.
struct CheckpointTuning {
  // FFmpeg may take this long, plus a quarter of a checkpoint's (or the
  // pending audio's) duration, for a write, a checkpoint it owes or an encode.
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
  // FFmpeg taking no audio, or completing no checkpoint it owes, for this
  // long is told to the saver's slow-encode listener (a healthy one keeps up
  // with the audio many times over).
  std::chrono::milliseconds slow_encode{std::chrono::seconds(10)};
  // At a resume, a half-written checkpoint changed less than this long ago
  // may still be being finished by the FFmpeg of the process that ended: it
  // is read once it has stayed unchanged this long (or after join_limit).
  std::chrono::milliseconds tail_settle{std::chrono::seconds(2)};
};

class IncrementalAudioSaver {
 public:
  using Tuning = CheckpointTuning;

  // Error: "Checkpoints directory does not exist: <path>" when
  // `meeting_folder`/.checkpoints is missing (the recording saver creates it).
  // `ffmpeg` none: every encode and the join fail with the FFmpeg-missing texts.
  // Each checkpoint holds `checkpoint_interval` of audio rounded up to whole
  // AAC frames (at least one frame); the last holds the rest.
  static Result<IncrementalAudioSaver> create(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                                              std::optional<std::filesystem::path> ffmpeg,
                                              std::chrono::milliseconds checkpoint_interval = kCheckpointInterval,
                                              Tuning tuning = {});
  // The same with the FFmpeg beside the executable.
  static Result<IncrementalAudioSaver> create(std::filesystem::path meeting_folder, std::uint32_t sample_rate);
  // Takes up what an earlier run left in ".checkpoints": the checkpoints
  // numbered from 000 without a gap, then the half-written ones that follow
  // (".audio_chunk_NNN.mp4.tmp", each when FFmpeg can read it as it is:
  // copied into place; the first that it cannot is left alone), then the
  // pending file as the pending audio. finalize() then joins all of it. Errors: as create().
  static Result<IncrementalAudioSaver> resume(std::filesystem::path meeting_folder, std::uint32_t sample_rate,
                                              std::optional<std::filesystem::path> ffmpeg, Tuning tuning = {});

  // Keeps the samples and hands them to the recording's FFmpeg (started on
  // the first call, and again after a failure once the back-off passed),
  // taking up the checkpoints it completed meanwhile. A failure keeps every
  // pending sample, and a call after the back-off tries again under the same
  // number with more audio; the error is that of the FFmpeg that failed (see
  // CheckpointStream; its limit passed: Timeout). `encode` false only keeps
  // the samples (a stop under way takes them all at once).
  Status add_samples(std::vector<float> samples, std::stop_token cancel = {}, bool encode = true);
  // Writes every pending sample into checkpoints: the running FFmpeg gets the
  // rest, its input ends and it completes the last checkpoint; without one,
  // one FFmpeg run encodes them as the next checkpoint (nothing when none are
  // pending). Errors are those of the stream, of encode_audio_ffmpeg (a run
  // past its limit: Timeout), the pending file's, or the rename's.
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

  // Puts in place the checkpoints the running FFmpeg completed since the
  // last call (add_samples() does so first). Errors: those of a failed
  // FFmpeg, whose audio stays pending; the rename's.
  Status take_checkpoints() { return take_streamed(); }

  // Stores the samples still pending into the pending file. Errors: the file's.
  Status keep_pending();

  // Called (on a thread of its own, while FFmpeg goes on) when FFmpeg took
  // no audio, or completed no checkpoint it owes, for Tuning::slow_encode.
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
  // Hands the pending samples FFmpeg has not taken yet to the running FFmpeg,
  // starting one when none runs, and takes up the checkpoints it completed.
  Status stream_pending(std::stop_token cancel);
  // Puts the checkpoints the running FFmpeg completed in place; an FFmpeg
  // that ended or failed is discarded (its audio stays pending).
  Status take_streamed();
  void discard_stream();
  Status end_stream(const Error& error);
  // Encodes every pending sample as one checkpoint with one FFmpeg run.
  Status encode_pending(std::stop_token cancel);
  void back_off(const Error& error);
  void drop_front(std::uint64_t samples);

  Tuning tuning_;
  std::deque<std::vector<float>> pending_chunks_;  // in memory
  // The FFmpeg that takes the audio as it comes, and how many of the pending
  // samples in memory (from the first) it has taken.
  std::unique_ptr<CheckpointStream> stream_;
  std::uint64_t streamed_ = 0;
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
