#include "recording/checkpoint_stream.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const log::Logger kLog("app_lib::audio::checkpoint_stream");

// FFmpeg reads the samples as f32le straight from our memory.
static_assert(std::endian::native == std::endian::little);

// FFmpeg's error output kept for the log: the end of it, bounded.
constexpr std::size_t kKeepErrorOutput = 4000;
// A segment-list line longer than this is not FFmpeg's.
constexpr std::size_t kLongestListLine = 4096;
// How long an FFmpeg that ended may take to hand over the rest of its output.
constexpr std::chrono::seconds kOutputDrain{2};

}  // namespace

std::vector<std::string> checkpoint_stream_arguments(std::uint32_t sample_rate, std::uint64_t samples_per_checkpoint,
                                                     std::uint32_t first_number) {
  // The cut comes at the first frame that starts at or after the segment
  // time; floored to whole microseconds, the time stays below the frame's
  // exact start (far less than one frame), so the cut lands on it.
  const std::uint64_t micros = samples_per_checkpoint * 1'000'000 / sample_rate;
  return {"-hide_banner", "-nostats",
          "-loglevel", "warning",
          "-f", "f32le",
          "-ar", std::to_string(sample_rate),
          "-ac", "1",
          "-i", "pipe:0",
          "-map", "0:a",
          "-c:a", "aac",
          "-b:a", "192k",
          "-profile:a", "aac_low",
          "-f", "segment",
          "-segment_time", fmt::format("{}.{:06}", micros / 1'000'000, micros % 1'000'000),
          "-segment_format", "mp4",
          "-segment_format_options", "movflags=+faststart",
          "-reset_timestamps", "1",
          "-segment_start_number", std::to_string(first_number),
          "-segment_list", "pipe:1",
          "-segment_list_type", "csv",
          "-y", std::string(kCheckpointStreamPattern)};
}

struct CheckpointStream::Watch {
  Watch(std::uint32_t rate, std::uint64_t per_checkpoint, std::chrono::milliseconds limit, SlowRunNotice slow)
      : rate(rate), per_checkpoint(per_checkpoint), limit(limit), slow(std::move(slow)) {}

  const std::uint32_t rate;
  const std::uint64_t per_checkpoint;
  const std::chrono::milliseconds limit;
  const SlowRunNotice slow;

  std::mutex mutex;
  std::condition_variable wake;
  std::string line;                      // FFmpeg's list line being read
  std::vector<std::uint64_t> finished;   // checkpoints completed, not taken yet
  std::uint64_t finished_samples = 0;    // in every completed checkpoint
  std::uint64_t written = 0;             // handed to FFmpeg
  bool output_ended = false;
  std::string error_output;
  std::optional<Clock::time_point> busy_since;     // a write or the finish under way
  std::optional<Clock::time_point> overdue_since;  // a checkpoint overdue
  bool notified = false;
  bool expired = false;
  bool cancelled = false;
  bool done = false;

  // Under `mutex`: more than a second of audio past the end of the
  // checkpoint under way went in and FFmpeg has not completed it.
  void note_progress(Clock::time_point now, bool completed) {
    const bool overdue = written >= finished_samples + per_checkpoint + rate;
    if (!overdue) overdue_since.reset();
    else if (completed || !overdue_since) overdue_since = now;
  }

  // One line of FFmpeg's segment list: "<file>,<start>,<end>".
  void take_line(std::string_view text) {
    const auto comma = text.rfind(',');
    if (comma == std::string_view::npos) return;
    const std::string end_text(text.substr(comma + 1));
    char* end = nullptr;
    const double seconds = std::strtod(end_text.c_str(), &end);
    if (end == end_text.c_str() || !(seconds >= 0)) return;
    // Every checkpoint but the last ends on a multiple of its size. The last
    // one's end, where the input ended, counts one frame of the encoder's
    // padding beyond the audio.
    auto end_sample = std::uint64_t(std::llround(seconds * rate));
    if (end_sample % per_checkpoint != 0) end_sample -= std::min(end_sample, kAacFrameSamples);
    end_sample = std::min(end_sample, written);
    const std::uint64_t samples = end_sample > finished_samples ? end_sample - finished_samples : 0;
    finished.push_back(samples);
    finished_samples += samples;
    note_progress(Clock::now(), true);
  }

  void take_output(std::string_view chunk) {
    {
      std::lock_guard lock(mutex);
      for (const char c : chunk) {
        if (c == '\n') {
          take_line(line);
          line.clear();
        } else if (line.size() < kLongestListLine) {
          line += c;
        }
      }
    }
    wake.notify_all();
  }
};

std::string CheckpointStream::temp_name(std::uint32_t number) {
  return fmt::format(".audio_chunk_{:03}.mp4.tmp", number);
}

Result<std::unique_ptr<CheckpointStream>> CheckpointStream::start(const std::optional<fs::path>& ffmpeg,
                                                                  const fs::path& checkpoints_dir,
                                                                  std::uint32_t sample_rate,
                                                                  std::uint64_t samples_per_checkpoint,
                                                                  std::uint32_t first_number,
                                                                  std::chrono::milliseconds limit,
                                                                  SlowRunNotice slow) {
  if (!ffmpeg) return fail(std::string(kFfmpegMissingForSaving), ErrorKind::NotFound);
  auto watch = std::make_shared<Watch>(sample_rate, samples_per_checkpoint, limit, std::move(slow));
  process::Command command(ffmpeg->string());
  command.args(checkpoint_stream_arguments(sample_rate, samples_per_checkpoint, first_number))
      .current_dir(checkpoints_dir)
      .stdin_pipe()
      .stdout_to([watch](std::string_view chunk) { watch->take_output(chunk); },
                 [watch] {
                   {
                     std::lock_guard lock(watch->mutex);
                     watch->output_ended = true;
                   }
                   watch->wake.notify_all();
                 })
      .stderr_to([watch](std::string_view chunk) {
        std::lock_guard lock(watch->mutex);
        watch->error_output.append(chunk);
        if (watch->error_output.size() > 2 * kKeepErrorOutput)
          watch->error_output.erase(0, watch->error_output.size() - kKeepErrorOutput);
      })
      .new_process_group();
  kLog.info("Starting FFmpeg's checkpoint stream at checkpoint {} ({} samples each)", first_number,
            samples_per_checkpoint);
  auto child = process::Child::spawn(command);
  if (!child) return fail(Error::wrap(child.error(), "Failed to spawn FFmpeg process"));
  return std::unique_ptr<CheckpointStream>(new CheckpointStream(std::move(*child), std::move(watch), first_number));
}

CheckpointStream::CheckpointStream(process::Child child, std::shared_ptr<Watch> watch, std::uint32_t first_number)
    : child_(std::move(child)), watch_(std::move(watch)), first_number_(first_number) {
  watcher_ = std::jthread([this, &w = *watch_] {
    const auto has_limit = w.limit != kNoLimit;
    const auto notices = bool(w.slow.notify) && w.slow.after < w.limit;
    std::unique_lock lock(w.mutex);
    while (!w.done) {
      std::optional<Clock::time_point> since = w.busy_since;
      if (w.overdue_since && (!since || *w.overdue_since < *since)) since = w.overdue_since;
      if (!since || w.expired || (!has_limit && (!notices || w.notified))) {
        w.wake.wait(lock);
        continue;
      }
      const auto now = Clock::now();
      if (notices && !w.notified && now >= *since + w.slow.after) {
        w.notified = true;
        lock.unlock();
        w.slow.notify();
        lock.lock();
        continue;
      }
      if (has_limit && now >= *since + w.limit) {
        w.expired = true;
        lock.unlock();
        kLog.error("FFmpeg made no progress for {} ms; killing it", w.limit.count());
        (void)child_.kill();
        lock.lock();
        continue;
      }
      auto next = Clock::time_point::max();
      if (notices && !w.notified) next = *since + w.slow.after;
      if (has_limit) next = std::min(next, *since + w.limit);
      w.wake.wait_until(lock, next);
    }
  });
}

CheckpointStream::~CheckpointStream() {
  {
    std::lock_guard lock(watch_->mutex);
    watch_->done = true;
  }
  watch_->wake.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // child_ goes next: a program still running is killed and reaped.
}

std::uint64_t CheckpointStream::written_samples() const {
  std::lock_guard lock(watch_->mutex);
  return watch_->written;
}

std::optional<Error> CheckpointStream::ended_failure(const process::ExitStatus& status, bool finished) {
  {
    // The list lines FFmpeg wrote before it ended are all taken first.
    std::unique_lock lock(watch_->mutex);
    watch_->wake.wait_for(lock, kOutputDrain, [this] { return watch_->output_ended; });
    watch_->busy_since.reset();
    watch_->overdue_since.reset();
    if (watch_->cancelled) {
      kLog.warn("{}", kFfmpegStopped);
      return Error(std::string(kFfmpegStopped), ErrorKind::Cancelled);
    }
    if (watch_->expired)
      return Error(fmt::format("FFmpeg stopped responding for {} ms", watch_->limit.count()), ErrorKind::Timeout);
    if (!status.success()) {
      kLog.error("FFmpeg's checkpoint stream failed with status: {}: {}", status.to_string(),
                 log::untrusted(watch_->error_output.substr(
                     watch_->error_output.size() - std::min(watch_->error_output.size(), kKeepErrorOutput))));
      return Error(fmt::format("FFmpeg process failed with status: {}", status.to_string()), ErrorKind::Io);
    }
  }
  if (finished) return std::nullopt;
  return Error("FFmpeg ended before its input did", ErrorKind::Io);
}

Status CheckpointStream::write(std::span<const float> samples, std::stop_token cancel) {
  if (auto failed = failure()) return fail(*failed);
  if (samples.empty()) return {};
  {
    std::lock_guard lock(watch_->mutex);
    // Counted before the write: FFmpeg may complete a checkpoint from these
    // samples while the write still goes on.
    watch_->written += samples.size();
    const auto now = Clock::now();
    watch_->busy_since = now;
    watch_->note_progress(now, false);
  }
  watch_->wake.notify_all();
  const auto bytes = std::as_bytes(samples);
  Status written;
  {
    std::stop_callback on_cancel(cancel, [this] {
      {
        std::lock_guard lock(watch_->mutex);
        watch_->cancelled = true;
      }
      (void)child_.kill();
    });
    written = child_.write_stdin(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  {
    std::lock_guard lock(watch_->mutex);
    watch_->busy_since.reset();
  }
  watch_->wake.notify_all();
  if (written) return {};
  // FFmpeg closed its input: it ends (or was killed); its status says why.
  auto status = child_.wait_for(kOutputDrain);
  if (!status) {
    (void)child_.kill();
    status = child_.wait();
  }
  reaped_ = true;
  failure_ = ended_failure(*status, false);
  if (failure_ && failure_->kind() == ErrorKind::Io && status->success())
    failure_ = Error::wrap(written.error(), "Failed to write audio to FFmpeg");
  return fail(*failure_);
}

std::vector<std::uint64_t> CheckpointStream::take_finished() {
  std::lock_guard lock(watch_->mutex);
  return std::exchange(watch_->finished, {});
}

std::optional<Error> CheckpointStream::failure() {
  if (failure_ || reaped_) return failure_;
  const auto status = child_.try_wait();
  if (!status) return std::nullopt;
  reaped_ = true;
  failure_ = ended_failure(*status, false);
  return failure_;
}

Status CheckpointStream::finish(std::stop_token cancel) {
  if (auto failed = failure()) return fail(*failed);
  {
    std::lock_guard lock(watch_->mutex);
    watch_->busy_since = Clock::now();
  }
  watch_->wake.notify_all();
  process::ExitStatus status = process::ExitStatus::unknown();
  {
    std::stop_callback on_cancel(cancel, [this] {
      {
        std::lock_guard lock(watch_->mutex);
        watch_->cancelled = true;
      }
      (void)child_.kill();
    });
    status = child_.wait();  // ends the input first
  }
  reaped_ = true;
  failure_ = ended_failure(status, true);
  if (failure_) return fail(*failure_);
  return {};
}

void CheckpointStream::kill() {
  if (reaped_) return;
  (void)child_.kill();
  (void)child_.wait();
  reaped_ = true;
  std::unique_lock lock(watch_->mutex);
  watch_->wake.wait_for(lock, kOutputDrain, [this] { return watch_->output_ended; });
  watch_->busy_since.reset();
  watch_->overdue_since.reset();
}

}  // namespace pelko::recording
