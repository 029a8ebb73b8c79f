#include "recording/incremental_saver.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include "recording/checkpoint_stream.hpp"
#include "recording/encode.hpp"
#include "audio/ffmpeg.hpp"
#include "platform/base/log.hpp"
#include "platform/files/replace.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("app_lib::audio::incremental_saver");

// A checkpoint ends between two AAC frames: its interval is rounded up to whole frames.
std::uint64_t whole_frames(std::uint64_t samples) {
  return std::max<std::uint64_t>(1, (samples + kAacFrameSamples - 1) / kAacFrameSamples) * kAacFrameSamples;
}

Error fs_error(const std::error_code& ec, std::string context) {
  return Error::wrap(Error(ec.message(), ErrorKind::Io).with_os_error(ec.value()), std::move(context));
}

// Waits until `file` has not changed for `still`, or until `limit` passed.
void wait_until_unchanged(const fs::path& file, std::chrono::milliseconds still, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec || fs::file_time_type::clock::now() - written >= still) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::string checkpoint_file_name(std::uint32_t number) { return fmt::format("audio_chunk_{:03}.mp4", number); }

std::string concat_list_line(const fs::path& path) {
  std::string quoted;
  for (const char c : path.string()) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "file '" + quoted + "'\n";
}

IncrementalAudioSaver::IncrementalAudioSaver(fs::path meeting_folder, std::uint32_t sample_rate,
                                             std::optional<fs::path> ffmpeg,
                                             std::chrono::milliseconds checkpoint_interval, Tuning tuning)
    : tuning_(tuning),
      checkpoints_dir_(meeting_folder / ".checkpoints"),
      meeting_folder_(std::move(meeting_folder)),
      samples_per_checkpoint_(whole_frames(std::uint64_t(sample_rate) * std::uint64_t(checkpoint_interval.count()) / 1000)),
      sample_rate_(sample_rate),
      ffmpeg_(std::move(ffmpeg)) {
  if (tuning_.memory_samples == 0) tuning_.memory_samples = 2 * samples_per_checkpoint_;
  if (tuning_.memory_limit_samples == 0) tuning_.memory_limit_samples = std::uint64_t(sample_rate) * 600;
  tuning_.memory_limit_samples = std::max(tuning_.memory_limit_samples, tuning_.memory_samples);
}

Result<IncrementalAudioSaver> IncrementalAudioSaver::create(fs::path meeting_folder, std::uint32_t sample_rate,
                                                            std::optional<fs::path> ffmpeg,
                                                            std::chrono::milliseconds checkpoint_interval,
                                                            Tuning tuning) {
  std::error_code ec;
  const auto checkpoints = meeting_folder / ".checkpoints";
  if (!fs::is_directory(checkpoints, ec))
    return failf(ErrorKind::NotFound, "Checkpoints directory does not exist: {}", checkpoints.string());
  return IncrementalAudioSaver(std::move(meeting_folder), sample_rate, std::move(ffmpeg), checkpoint_interval, tuning);
}

Result<IncrementalAudioSaver> IncrementalAudioSaver::create(fs::path meeting_folder, std::uint32_t sample_rate) {
  return create(std::move(meeting_folder), sample_rate, audio::ffmpeg_path());
}

Result<IncrementalAudioSaver> IncrementalAudioSaver::resume(fs::path meeting_folder, std::uint32_t sample_rate,
                                                            std::optional<fs::path> ffmpeg, Tuning tuning) {
  auto saver = create(std::move(meeting_folder), sample_rate, std::move(ffmpeg), kCheckpointInterval, tuning);
  if (!saver) return saver;
  const fs::path& dir = saver->checkpoints_dir_;
  std::error_code ec;
  for (;;) {
    while (fs::exists(dir / checkpoint_file_name(saver->checkpoint_count_), ec)) ++saver->checkpoint_count_;
    const auto name = checkpoint_file_name(saver->checkpoint_count_);
    const auto tail = dir / ("." + name + ".tmp");
    if (!fs::exists(tail, ec)) break;
    // A checkpoint FFmpeg finished while the end of the process came, or one
    // it was still writing: its file is whole only when FFmpeg finished it
    // (the end of the application's process ends FFmpeg's input, and FFmpeg
    // then completes the file under way). An FFmpeg orphaned by a kill may
    // still be finishing it when the next start comes.
    wait_until_unchanged(tail, tuning.tail_settle, tuning.join_limit);
    std::string list = concat_list_line(fs::absolute(tail));
    const auto list_path = dir / "tail_list.txt";
    // The copy's name ends in .mp4: FFmpeg chooses the container by it.
    const auto copy = dir / ("." + name + ".copy.mp4");
    std::ofstream(list_path, std::ios::binary | std::ios::trunc) << list;
    const bool kept = concat_audio_ffmpeg(list_path, copy, saver->ffmpeg_, {}, tuning.join_limit) &&
                      files::install_file(copy, dir / name);
    fs::remove(list_path, ec);
    if (!kept) {
      kLog.warn("The half-written checkpoint {} cannot be read; left in place", name);
      fs::remove(copy, ec);
      break;
    }
    kLog.info("Kept the half-written checkpoint {}", name);
    ++saver->checkpoint_count_;
    fs::remove(tail, ec);
  }
  if (const auto raw = dir / kPendingAudioFile; fs::exists(raw, ec)) {
    const auto bytes = fs::file_size(raw, ec);
    if (!ec) {
      // A sample cut in half at the end is dropped: the file is read whole samples at a time.
      fs::resize_file(raw, bytes - bytes % sizeof(float), ec);
      saver->spilled_samples_ = saver->pending_samples_ = bytes / sizeof(float);
    }
  }
  return saver;
}

std::chrono::milliseconds IncrementalAudioSaver::encode_limit() const {
  // A slow machine encodes many times faster than real time; a quarter of
  // the audio's duration on top of the base covers a saturated one.
  const auto audio_ms = std::max(pending_samples_, samples_per_checkpoint_) * 1000 / sample_rate_;
  return tuning_.encode_limit + std::chrono::milliseconds(audio_ms / 4);
}

void IncrementalAudioSaver::back_off(const Error& error) {
  ++failures_;
  const std::chrono::milliseconds doubled = tuning_.retry_delay * (std::int64_t(1) << std::min(failures_ - 1, 16u));
  const auto delay = std::min(doubled, tuning_.retry_delay_max);
  next_attempt_ = std::chrono::steady_clock::now() + delay;
  kLog.warn("Checkpoint {} failed ({} in a row): {}; next attempt in {} ms", checkpoint_count_, failures_, error,
            delay.count());
}

void IncrementalAudioSaver::drop_front(std::uint64_t samples) {
  while (samples > 0 && !pending_chunks_.empty()) {
    auto& front = pending_chunks_.front();
    if (front.size() <= samples) {
      samples -= front.size();
      pending_chunks_.pop_front();
    } else {
      front.erase(front.begin(), front.begin() + std::ptrdiff_t(samples));
      samples = 0;
    }
  }
}

Status IncrementalAudioSaver::take_streamed() {
  if (!stream_) return {};
  // Read first: the checkpoints an FFmpeg completed before it ended count.
  const auto failed = stream_->failure();
  Status placed;
  for (const auto samples : stream_->take_finished()) {
    const auto temp = checkpoints_dir_ / CheckpointStream::temp_name(checkpoint_count_);
    const auto path = checkpoints_dir_ / checkpoint_file_name(checkpoint_count_);
    if (samples == 0) {
      // The input ended just where a checkpoint did: FFmpeg's last file holds no audio.
      std::error_code ec;
      fs::remove(temp, ec);
      continue;
    }
    // Flushed and renamed, so that a crash keeps every checkpoint that was
    // reported stored.
    if (auto installed = files::install_file(temp, path); !installed) {
      placed = fail(Error::wrap(std::move(installed.error().error),
                                fmt::format("Failed to store checkpoint {}", path.string())));
      break;
    }
    const auto taken = std::min(samples, memory_samples_);
    drop_front(taken);
    memory_samples_ -= taken;
    pending_samples_ -= taken;
    streamed_ -= std::min(streamed_, taken);
    checkpointed_samples_ += taken;
    ++checkpoint_count_;
    failures_ = 0;
    kLog.info("Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_,
              static_cast<float>(taken) / static_cast<float>(sample_rate_), taken);
  }
  if (!placed) return end_stream(placed.error());
  if (failed) return end_stream(*failed);
  return {};
}

void IncrementalAudioSaver::discard_stream() {
  stream_->kill();
  stream_.reset();
  streamed_ = 0;
  // The file under way holds no checkpoint of its own any more: its samples
  // stay pending and go into the next attempt.
  std::error_code ec;
  for (std::uint32_t n = checkpoint_count_;; ++n) {
    const auto temp = checkpoints_dir_ / CheckpointStream::temp_name(n);
    if (!fs::exists(temp, ec)) break;
    fs::remove(temp, ec);
  }
}

Status IncrementalAudioSaver::end_stream(const Error& error) {
  discard_stream();
  back_off(error);
  return fail(error);
}

Status IncrementalAudioSaver::stream_pending(std::stop_token cancel) {
  if (!stream_) {
    auto started = CheckpointStream::start(ffmpeg_, checkpoints_dir_, sample_rate_, samples_per_checkpoint_,
                                           checkpoint_count_, encode_limit(),
                                           {.after = tuning_.slow_encode, .notify = slow_listener_});
    if (!started) {
      back_off(started.error());
      return fail(started.error());
    }
    stream_ = std::move(*started);
    streamed_ = 0;
  }
  std::uint64_t skip = streamed_;
  for (const auto& chunk : pending_chunks_) {
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    const auto rest = std::span<const float>(chunk).subspan(skip);
    skip = 0;
    if (auto written = stream_->write(rest, cancel); !written) {
      (void)take_streamed();  // what FFmpeg completed before it failed stays
      if (stream_) return end_stream(written.error());
      return fail(written.error());
    }
    streamed_ += rest.size();
  }
  return take_streamed();
}

Status IncrementalAudioSaver::keep_pending() {
  if (stream_) {
    // The pending file never holds audio a running FFmpeg may still complete
    // a checkpoint of: a crash would then keep those seconds twice.
    (void)take_streamed();
    if (stream_) discard_stream();
  }
  if (memory_samples_ == 0) return {};
  const auto path = checkpoints_dir_ / kPendingAudioFile;
  const std::uint64_t before = spilled_samples_ * sizeof(float);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (const auto& chunk : pending_chunks_)
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * sizeof(float)));
    out.flush();
    if (out) {
      spilled_samples_ += memory_samples_;
      memory_samples_ = 0;
      pending_chunks_.clear();
      return {};
    }
  }
  // A partial write would shift every later sample: the file goes back to
  // what it held, and one that held nothing goes (it keeps no audio).
  std::error_code ec;
  if (before == 0) fs::remove(path, ec);
  else if (fs::exists(path, ec)) fs::resize_file(path, before, ec);
  return failf(ErrorKind::Io, "Failed to keep pending audio in {}", path.string());
}

Status IncrementalAudioSaver::add_samples(std::vector<float> samples, std::stop_token cancel, bool encode) {
  pending_samples_ += samples.size();
  memory_samples_ += samples.size();
  if (!samples.empty()) pending_chunks_.push_back(std::move(samples));
  Status taken = take_streamed();
  // While no FFmpeg takes the audio, it waits on disk rather than in memory.
  if (!stream_ && memory_samples_ > tuning_.memory_samples && std::chrono::steady_clock::now() >= next_spill_) {
    if (auto kept = keep_pending(); kept) {
      spill_failures_ = 0;
    } else {
      ++spill_failures_;
      const auto doubled = tuning_.retry_delay * (std::int64_t(1) << std::min(spill_failures_ - 1, 16u));
      next_spill_ = std::chrono::steady_clock::now() + std::min(doubled, tuning_.retry_delay_max);
      if (spill_failures_ == 1) kLog.error("{}; the audio waits in memory", kept.error());
    }
  }
  if (memory_samples_ > tuning_.memory_limit_samples && memory_samples_ > streamed_) {
    // Neither the disk nor memory can take more: the newest audio goes, so
    // that what was captured before the disk filled stays, and the count
    // says how much went. Audio FFmpeg has already taken is never dropped.
    std::uint64_t dropped = std::min(memory_samples_ - tuning_.memory_limit_samples, memory_samples_ - streamed_);
    memory_samples_ -= dropped;
    pending_samples_ -= dropped;
    if (lost_samples_ == 0) kLog.error("Audio no longer fits in memory either; dropping what comes now");
    lost_samples_ += dropped;
    while (dropped > 0) {
      auto& last = pending_chunks_.back();
      const auto cut = std::min<std::uint64_t>(dropped, last.size());
      last.resize(last.size() - cut);
      dropped -= cut;
      if (last.empty()) pending_chunks_.pop_back();
    }
  }
  if (!taken) return taken;
  if (!encode || pending_samples_ == 0) return {};
  if (!stream_) {
    if (failures_ > 0 && std::chrono::steady_clock::now() < next_attempt_) return {};
    if (spilled_samples_ > 0) {
      // The backlog on disk becomes one checkpoint of its own before FFmpeg
      // takes the audio as it comes again.
      if (pending_samples_ < samples_per_checkpoint_) return {};
      if (auto saved = encode_pending(cancel); !saved) return saved;
      return {};
    }
  }
  return stream_pending(cancel);
}

Status IncrementalAudioSaver::save_checkpoint(std::stop_token cancel) {
  if (stream_) {
    // FFmpeg gets the rest and completes the checkpoint under way.
    if (auto streamed = stream_pending(cancel); !streamed) return streamed;
    auto finished = stream_->finish(cancel);
    (void)take_streamed();
    if (!finished) {
      if (stream_) return end_stream(finished.error());
      return finished;
    }
    stream_.reset();
    streamed_ = 0;
    if (pending_samples_ == 0) return {};
    kLog.warn("FFmpeg left {} samples out of its checkpoints; they are encoded on their own", pending_samples_);
  }
  return encode_pending(cancel);
}

Status IncrementalAudioSaver::encode_pending(std::stop_token cancel) {
  if (pending_samples_ == 0) {
    kLog.warn("Attempted to save empty checkpoint, skipping");
    pending_chunks_.clear();
    return {};
  }
  const auto name = checkpoint_file_name(checkpoint_count_);
  const auto path = checkpoints_dir_ / name;
  const auto temp = checkpoints_dir_ / ("." + name + ".tmp");
  const auto limit = encode_limit();
  const SlowRunNotice slow{.after = tuning_.slow_encode, .notify = slow_listener_};
  Status encoded;
  if (spilled_samples_ > 0) {
    // Part of the audio is on disk already: all of it is encoded from there.
    encoded = keep_pending();
    if (encoded) encoded = encode_file_ffmpeg(checkpoints_dir_ / kPendingAudioFile, sample_rate_, 1, temp, ffmpeg_,
                                              cancel, limit, slow);
  } else {
    std::vector<float> joined;
    joined.reserve(pending_samples_);
    for (const auto& chunk : pending_chunks_) joined.insert(joined.end(), chunk.begin(), chunk.end());
    encoded = encode_audio_ffmpeg(joined, sample_rate_, 1, temp, ffmpeg_, cancel, limit, slow);
  }
  std::error_code ec;
  if (encoded) {
    // Flushed and renamed, so that a crash keeps every checkpoint that was
    // reported stored.
    if (auto placed = files::install_file(temp, path); !placed)
      encoded = fail(
          Error::wrap(std::move(placed.error().error), fmt::format("Failed to store checkpoint {}", path.string())));
  }
  if (!encoded) {
    fs::remove(temp, ec);  // a partial file is of no use; the next attempt writes it afresh
    back_off(encoded.error());
    return encoded;
  }
  ++checkpoint_count_;
  checkpointed_samples_ += pending_samples_;
  kLog.info("Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_,
            static_cast<float>(pending_samples_) / static_cast<float>(sample_rate_), pending_samples_);
  pending_chunks_.clear();
  if (spilled_samples_ > 0) fs::remove(checkpoints_dir_ / kPendingAudioFile, ec);
  memory_samples_ = spilled_samples_ = pending_samples_ = 0;
  failures_ = 0;
  return {};
}

Result<fs::path> IncrementalAudioSaver::finalize(std::stop_token cancel) {
  kLog.info("Finalizing incremental recording...");
  unsaved_samples_ = lost_samples_;
  tail_error_.reset();
  if (pending_samples_ > 0 || stream_) {
    kLog.info("Saving final checkpoint with remaining {} samples", pending_samples_);
    if (auto saved = save_checkpoint(cancel); !saved) {
      // The audio stays on disk for a later join, whatever ended this one.
      if (auto kept = keep_pending(); !kept) kLog.error("{}", kept.error());
      if (saved.error().kind() == ErrorKind::Cancelled || checkpoint_count_ == 0) return fail(saved.error());
      kLog.error("The last checkpoint failed; joining the {} before it: {}", checkpoint_count_, saved.error());
      unsaved_samples_ += pending_samples_;
      tail_error_ = saved.error();
    }
  }
  if (checkpoint_count_ == 0) return fail("No audio checkpoints to merge - recording may have failed");
  const auto final_path = meeting_folder_ / "audio.mp4";
  kLog.info("Merging {} checkpoints into final audio file...", checkpoint_count_);

  std::string list;
  std::error_code ec;
  for (std::uint32_t i = 0; i < checkpoint_count_; ++i) {
    const auto path = checkpoints_dir_ / checkpoint_file_name(i);
    if (!fs::exists(path, ec)) return failf(ErrorKind::NotFound, "Checkpoint file missing: {}", path.string());
    const auto canonical = fs::canonical(path, ec);
    if (ec) return fail(fs_error(ec, fmt::format("Failed to resolve checkpoint {}", path.string())));
    // The concat list is read line by line: a line break cannot be quoted.
    if (canonical.string().find_first_of("\n\r") != std::string::npos)
      return failf(ErrorKind::InvalidData, "Checkpoint path cannot be listed for FFmpeg: {}", canonical.string());
    list += concat_list_line(canonical);
  }
  const auto list_path = checkpoints_dir_ / "concat_list.txt";
  {
    std::ofstream out(list_path, std::ios::binary | std::ios::trunc);
    out << list;
    out.flush();
    if (!out) return failf(ErrorKind::Io, "Failed to write {}", list_path.string());
  }
  const auto join_limit = tuning_.join_limit + std::chrono::seconds(checkpoint_count_);
  if (auto joined = concat_audio_ffmpeg(list_path, final_path, ffmpeg_, cancel, join_limit); !joined) {
    // A join cut short leaves a file that looks like the recording but is
    // not all of it; the checkpoints still hold every second.
    fs::remove(final_path, ec);
    return fail(joined.error());
  }

  if (!fs::exists(final_path, ec))
    return failf(ErrorKind::Io, "Merged audio file was not created: {}", final_path.string());
  kLog.info("Successfully merged {} checkpoints → {}", checkpoint_count_, final_path.string());
  kLog.info("Cleaning up {} checkpoint files", checkpoint_count_);
  if (fs::remove_all(checkpoints_dir_, ec); ec)
    kLog.warn("Failed to clean up checkpoints directory: {}", ec.message());
  kLog.info("Finalized recording: {}", final_path.string());
  return final_path;
}

}  // namespace pelko::recording
