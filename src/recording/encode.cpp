/*
 * Runs FFmpeg as a child process, either to encode raw float samples as AAC or to join files by
 * copying their streams. Each run checks that an FFmpeg path was given, builds the arguments, and
 * spawns the child with its output captured. Both ways of encoding go through run_encode; joining
 * follows the same steps with nothing to write. While the calling thread writes or waits, a stop
 * callback or TimeLimit's thread may kill the child. The exit status, the stop token and the
 * expired flag together then decide which error is returned.
 */
#include "recording/encode.hpp"

#include <bit>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "audio/ffmpeg.hpp"
#include "platform/base/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/run.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("app_lib::audio::encode");

// FFmpeg reads the samples as f32le straight from our memory.
static_assert(std::endian::native == std::endian::little);

// What FFmpeg said, for a log line: text from another program, bounded.
std::string tail_of(const std::string& text) {
  // The end is kept because FFmpeg reports what stopped it last: of 5000 bytes, the first 1000 are
  // dropped.
  constexpr std::size_t kKeep = 4000;
  return text.size() <= kKeep ? text : text.substr(text.size() - kKeep);
}

Status stopped() {
  kLog.warn("{}", kFfmpegStopped);
  return fail(std::string(kFfmpegStopped), ErrorKind::Cancelled);
}

// For log lines only: arguments are joined without quoting, so a path with a space looks like two.
// The child gets the separate arguments.
std::string command_line(const process::Command& command) {
  return fmt::format("{} {}", command.program(), fmt::join(command.arguments(), " "));
}

// Kills FFmpeg when its time runs out. An FFmpeg that stops reading would
// otherwise hold our write, and with it whoever waits on the write, forever.
// A run that outlasts the slow notice's time says so first.
class TimeLimit {
 public:
  // The thread refers to `child`, so the child must outlive this object; `slow` is copied into the
  // thread.
  TimeLimit(process::Child& child, std::chrono::milliseconds limit, const SlowRunNotice& slow = {}) {
    // A notice due at or after the limit is dropped, as the kill would come first. With both at
    // kNoLimit the comparison is false, so the defaults give no notice.
    const bool notices = slow.notify && slow.after < limit;
    if (limit == kNoLimit && !notices) return;
    watcher_ = std::jthread([this, &child, limit, notices, slow] {
      // Taken before the notice so that the limit counts from the start of the run: with a notice
      // at 10 s and a limit of 60 s, the kill comes at 60 s, not 70 s.
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock lock(mutex_);
      if (notices) {
        if (wake_.wait_for(lock, slow.after, [this] { return done_; })) return;
        // Unlocked during the callback so that finish() can set done_ meanwhile; the next wait
        // tests done_ before sleeping. finish() still joins, so it returns only after the callback
        // has.
        lock.unlock();
        slow.notify();
        lock.lock();
      }
      // Needs a wait without a deadline, because adding kNoLimit to a time point would overflow
      // the clock's count.
      if (limit == kNoLimit) {
        wake_.wait(lock, [this] { return done_; });
        return;
      }
      if (wake_.wait_until(lock, start + limit, [this] { return done_; })) return;
      // Set with the mutex held and before the kill, so finish() cannot slip in between and a
      // killed run is always marked as expired.
      expired_ = true;
      (void)child.kill();
    });
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit() { finish(); }

  // Ends the watch; true when the limit had already passed and FFmpeg was killed.
  bool finish() {
    {
      // Changing done_ under the mutex keeps the watcher from missing the wake-up between testing
      // done_ and going to sleep.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    // After the join no kill can come from the watcher, and expired_ can be read without the lock.
    // A second call, as from the destructor, skips the join and gives the same answer.
    if (watcher_.joinable()) watcher_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool expired_ = false;
  std::jthread watcher_;
};

Status timed_out(std::chrono::milliseconds limit) {
  kLog.error("FFmpeg did not finish within {} ms and was killed", limit.count());
  return failf(ErrorKind::Timeout, "FFmpeg did not finish within {} ms", limit.count());
}

// Runs an encode whose samples come through standard input (`data`, maybe
// empty when FFmpeg reads a file instead).
Status run_encode(process::Command command, std::string_view data, std::stop_token cancel,
                  std::chrono::milliseconds limit, const SlowRunNotice& slow) {
  kLog.debug("FFmpeg command: {}", command_line(command));
  // Declared before the stop callback and the time limit, which both refer to it: they are
  // destroyed first, in reverse order. A stop already requested runs the callback at once, on this
  // thread.
  auto child = process::Child::spawn(command);
  if (!child) return fail(Error::wrap(child.error(), "Failed to spawn FFmpeg process"));
  kLog.debug("FFmpeg process spawned");
  // A kill makes the pipe refuse our writes and the wait end.
  std::stop_callback on_cancel(cancel, [&child] { (void)child->kill(); });
  TimeLimit time_limit(*child, limit, slow);

  // The child's own thread drains its output meanwhile; a closed pipe is an
  // error here, never a SIGPIPE.
  if (!data.empty()) {
    if (auto written = child->write_stdin(data); !written) {
      (void)child->kill();
      // The kill comes first because FFmpeg may have closed its input and still be running, which
      // would leave this wait without an end.
      const auto status = child->wait();
      // A kill by the stop or the limit also breaks the write, so those causes are tested before
      // the write error is blamed.
      if (cancel.stop_requested()) return stopped();
      if (time_limit.finish()) return timed_out(limit);
      const auto out = child->collect_output(std::chrono::seconds(2));
      kLog.error("FFmpeg stopped taking audio ({}): {}", status.to_string(), log::untrusted(tail_of(out.stderr_data)));
      return fail(Error::wrap(written.error(), "Failed to write audio to FFmpeg"));
    }
    kLog.debug("Dropping stdin");
    // Closing the pipe is how FFmpeg learns that the samples are over; without it, FFmpeg would
    // wait for more and the wait below would not end.
    child->close_stdin();
  }
  kLog.debug("Waiting for FFmpeg process to exit");
  const auto status = child->wait();
  const bool expired = time_limit.finish();
  const auto out = child->collect_output(std::chrono::seconds(2));
  kLog.debug("FFmpeg process exited with status: {}", status.to_string());
  // Success wins over a late stop or an expired limit: if FFmpeg had already finished well, its
  // complete output counts.
  if (cancel.stop_requested() && !status.success()) return stopped();
  if (expired && !status.success()) return timed_out(limit);
  kLog.debug("FFmpeg stdout: {}", log::untrusted(tail_of(out.stdout_data)));
  kLog.debug("FFmpeg stderr: {}", log::untrusted(tail_of(out.stderr_data)));
  if (!status.success()) {
    kLog.error("FFmpeg process failed with status: {}: {}", status.to_string(),
               log::untrusted(tail_of(out.stderr_data)));
    return failf(ErrorKind::Io, "FFmpeg process failed with status: {}", status.to_string());
  }
  return {};
}

}  // namespace

std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels, const fs::path& output) {
  return encode_arguments(sample_rate, channels, "pipe:0", output);
}

std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels, const fs::path& input,
                                          const fs::path& output) {
  // Raw samples have no header, so format, rate and channels must stand before -i, where FFmpeg
  // applies them to the input. The options after it describe the output; naming mp4 there keeps
  // the container independent of the file's extension.
  return {"-hide_banner",
          "-f", "f32le",
          "-ar", std::to_string(sample_rate),
          "-ac", std::to_string(channels),
          "-i", input.string(),
          "-c:a", "aac",
          "-b:a", "192k",
          "-profile:a", "aac_low",
          "-movflags", "+faststart",
          "-f", "mp4",
          "-y", output.string()};
}

std::vector<std::string> concat_arguments(const fs::path& list, const fs::path& output) {
  // "-safe 0" lets the list name absolute paths. No output format is given, so FFmpeg picks the
  // container from the extension of `output`.
  return {"-hide_banner", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-y", output.string()};
}

Status encode_audio_ffmpeg(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           const fs::path& output, const std::optional<fs::path>& ffmpeg, std::stop_token cancel,
                           std::chrono::milliseconds limit, const SlowRunNotice& slow) {
  const auto bytes = std::as_bytes(samples);
  kLog.debug("Starting FFmpeg process for {} bytes of audio data", bytes.size());
  // Must be caught here: run_encode takes empty data to mean there is no pipe to feed and would
  // leave this one open.
  if (samples.empty()) return fail("No audio data provided for encoding", ErrorKind::InvalidData);
  if (!ffmpeg) return fail(std::string(kFfmpegMissingForSaving), ErrorKind::NotFound);
  kLog.info("Using FFmpeg at: {}", ffmpeg->string());
  process::Command command(ffmpeg->string());
  // With a process group of its own, FFmpeg does not get the Ctrl+C that a terminal sends to the
  // application's group.
  command.args(encode_arguments(sample_rate, channels, output))
      .stdin_pipe()
      .stdout_to(process::OutputMode::Capture)
      .stderr_to(process::OutputMode::Capture)
      .new_process_group();
  // A view of the caller's samples, not a copy; they must stay unchanged until this returns. One
  // second of mono at 48000 Hz is 192000 bytes.
  return run_encode(std::move(command), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    cancel, limit, slow);
}

Status encode_file_ffmpeg(const fs::path& input, std::uint32_t sample_rate, std::uint16_t channels,
                          const fs::path& output, const std::optional<fs::path>& ffmpeg, std::stop_token cancel,
                          std::chrono::milliseconds limit, const SlowRunNotice& slow) {
  if (!ffmpeg) return fail(std::string(kFfmpegMissingForSaving), ErrorKind::NotFound);
  kLog.info("Using FFmpeg at: {}", ffmpeg->string());
  process::Command command(ffmpeg->string());
  command.args(encode_arguments(sample_rate, channels, input, output))
      .stdin_null()
      .stdout_to(process::OutputMode::Capture)
      .stderr_to(process::OutputMode::Capture)
      .new_process_group();
  // The empty view skips the writing step; standard input is null, so there is nothing to close
  // either.
  return run_encode(std::move(command), {}, cancel, limit, slow);
}

Status encode_audio_ffmpeg(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           const fs::path& output) {
  // Runs with the defaults: no stop token, no time limit and no slow notice.
  return encode_audio_ffmpeg(samples, sample_rate, channels, output, audio::ffmpeg_path());
}

Status concat_audio_ffmpeg(const fs::path& list, const fs::path& output, const std::optional<fs::path>& ffmpeg,
                           std::stop_token cancel, std::chrono::milliseconds limit) {
  if (!ffmpeg) return fail(std::string(kFfmpegMissingForJoining), ErrorKind::NotFound);
  kLog.info("Using FFmpeg at: {}", ffmpeg->string());
  process::Command command(ffmpeg->string());
  command.args(concat_arguments(list, output))
      .stdin_null()
      .stdout_to(process::OutputMode::Capture)
      .stderr_to(process::OutputMode::Capture)
      .new_process_group();
  kLog.debug("FFmpeg command: {}", command_line(command));
  auto child = process::Child::spawn(command);
  if (!child) return fail(Error::wrap(child.error(), "Failed to spawn FFmpeg process"));
  std::stop_callback on_cancel(cancel, [&child] { (void)child->kill(); });
  // No slow notice is passed, so without a limit no watcher thread is started.
  TimeLimit time_limit(*child, limit);
  const auto status = child->wait();
  const bool expired = time_limit.finish();
  const auto out = child->collect_output(std::chrono::seconds(2));
  if (cancel.stop_requested() && !status.success()) return stopped();
  if (expired && !status.success()) return timed_out(limit);
  if (!status.success()) {
    // This text goes into the returned error as well as the log, so the line breaks FFmpeg ends
    // with are trimmed.
    std::string detail = tail_of(out.stderr_data);
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
    kLog.error("FFmpeg merge failed: {}", log::untrusted(detail));
    return failf(ErrorKind::Io, "FFmpeg concat failed: {}", detail);
  }
  return {};
}

}  // namespace pelko::recording
