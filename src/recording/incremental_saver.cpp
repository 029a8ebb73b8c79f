#include "recording/incremental_saver.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "recording/encode.hpp"
#include "audio/ffmpeg.hpp"
#include "platform/base/log.hpp"
#include "platform/files/replace.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("app_lib::audio::incremental_saver");

Error fs_error(const std::error_code& ec, std::string context) {
  return Error::wrap(Error(ec.message(), ErrorKind::Io).with_os_error(ec.value()), std::move(context));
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
                                             std::chrono::milliseconds checkpoint_interval)
    : checkpoints_dir_(meeting_folder / ".checkpoints"),
      meeting_folder_(std::move(meeting_folder)),
      samples_per_checkpoint_(
          std::max<std::uint64_t>(1, std::uint64_t(sample_rate) * std::uint64_t(checkpoint_interval.count()) / 1000)),
      sample_rate_(sample_rate),
      ffmpeg_(std::move(ffmpeg)) {}

Result<IncrementalAudioSaver> IncrementalAudioSaver::create(fs::path meeting_folder, std::uint32_t sample_rate,
                                                            std::optional<fs::path> ffmpeg,
                                                            std::chrono::milliseconds checkpoint_interval) {
  std::error_code ec;
  const auto checkpoints = meeting_folder / ".checkpoints";
  if (!fs::is_directory(checkpoints, ec))
    return failf(ErrorKind::NotFound, "Checkpoints directory does not exist: {}", checkpoints.string());
  return IncrementalAudioSaver(std::move(meeting_folder), sample_rate, std::move(ffmpeg), checkpoint_interval);
}

Result<IncrementalAudioSaver> IncrementalAudioSaver::create(fs::path meeting_folder, std::uint32_t sample_rate) {
  return create(std::move(meeting_folder), sample_rate, audio::ffmpeg_path());
}

Status IncrementalAudioSaver::add_samples(std::vector<float> samples) {
  pending_samples_ += samples.size();
  pending_chunks_.push_back(std::move(samples));
  if (pending_samples_ < samples_per_checkpoint_) return {};
  return save_checkpoint();
}

Status IncrementalAudioSaver::save_checkpoint(std::stop_token cancel) {
  if (pending_samples_ == 0) {
    kLog.warn("Attempted to save empty checkpoint, skipping");
    pending_chunks_.clear();
    return {};
  }
  std::vector<float> joined;
  joined.reserve(pending_samples_);
  for (const auto& chunk : pending_chunks_) joined.insert(joined.end(), chunk.begin(), chunk.end());

  const auto name = checkpoint_file_name(checkpoint_count_);
  const auto path = checkpoints_dir_ / name;
  const auto temp = checkpoints_dir_ / ("." + name + ".tmp");
  auto encoded = encode_audio_ffmpeg(joined, sample_rate_, 1, temp, ffmpeg_, cancel);
  std::error_code ec;
  if (!encoded) {
    fs::remove(temp, ec);  // a partial file is of no use; the next attempt writes it afresh
    return encoded;
  }
  // Flushed and renamed, so that a crash keeps every checkpoint that was
  // reported stored.
  if (auto placed = files::install_file(temp, path); !placed) {
    fs::remove(temp, ec);
    return fail(
        Error::wrap(std::move(placed.error().error), fmt::format("Failed to store checkpoint {}", path.string())));
  }
  ++checkpoint_count_;
  kLog.info("Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_,
            static_cast<float>(joined.size()) / static_cast<float>(sample_rate_), joined.size());
  pending_chunks_.clear();
  pending_samples_ = 0;
  return {};
}

Result<fs::path> IncrementalAudioSaver::finalize(std::stop_token cancel) {
  kLog.info("Finalizing incremental recording...");
  if (!pending_chunks_.empty()) {
    kLog.info("Saving final checkpoint with remaining {} chunks", pending_chunks_.size());
    if (auto saved = save_checkpoint(cancel); !saved) return fail(saved.error());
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
  if (auto joined = concat_audio_ffmpeg(list_path, final_path, ffmpeg_, cancel); !joined) {
    // A join cut short leaves a file that looks like the recording but is
    // not all of it; the checkpoints still hold every second.
    if (joined.error().kind() == ErrorKind::Cancelled) fs::remove(final_path, ec);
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
