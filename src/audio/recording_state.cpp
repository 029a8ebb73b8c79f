/*
 * Holds what the threads of a recording share: its flags, devices, pipeline sender, error counts
 * and pause times. Captured chunks pass through send_audio_chunk() into the pipeline's channel
 * until stop() takes the sender away, and report_error() calls stop() itself when errors are fatal
 * or too many. Flags and counters are atomics, while the other shared fields are guarded by
 * mutexes of their own, so a reader can see one field updated before another. Where two mutexes
 * are held together, the order of nesting matters. cleanup() returns the object to its idle state.
 */
#include "audio/recording_state.hpp"

#include <array>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::recording_state");

// Indexed by the numeric value of AudioErrorKind, as is kMessages below, so both must follow the
// enum's order. An entry left out at the end would compile and give an empty text.
constexpr std::array<std::string_view, kAudioErrorKindCount> kNames = {
    "DeviceDisconnected", "StreamFailed",       "ProcessingFailed", "TranscriptionFailed", "ChannelClosed",
    "InitializationFailed", "ConfigurationError", "PermissionDenied", "BufferOverflow",      "SampleRateUnsupported",
};

constexpr std::array<std::string_view, kAudioErrorKindCount> kMessages = {
    "Audio device was disconnected",
    "Audio stream encountered an error",
    "Audio processing failed",
    "Speech transcription failed",
    "Audio channel was closed unexpectedly",
    "Failed to initialize audio system",
    "Audio configuration error",
    "Microphone permission denied",
    "Audio buffer overflow",
    "Audio sample rate not supported",
};

// Splits off the whole seconds before converting, so that the nanoseconds of a long duration keep
// their precision: 2.5 s becomes 2 + 500000000 / 1e9.
double seconds(std::chrono::steady_clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

// at() throws std::out_of_range for a value outside the table instead of reading past it.
std::string_view to_string(AudioErrorKind kind) { return kNames.at(static_cast<std::size_t>(kind)); }
std::string_view user_message(AudioErrorKind kind) { return kMessages.at(static_cast<std::size_t>(kind)); }

// Only a lost device or a failed stream has wording of its own for each device. Other kinds, and
// errors without a device, get the general message.
std::string user_message(AudioErrorKind kind, std::optional<DeviceType> device) {
  if (device) {
    const bool microphone = *device == DeviceType::Microphone;
    if (kind == AudioErrorKind::DeviceDisconnected)
      return microphone ? "Microphone was disconnected" : "System audio device was disconnected";
    if (kind == AudioErrorKind::StreamFailed)
      return microphone ? "Microphone stream encountered an error" : "System audio stream encountered an error";
  }
  return std::string(user_message(kind));
}

// Decides how report_error() reacts: a kind listed here is tolerated up to a limit, and the rest
// stop the recording at once. A kind added to the enum falls under the default until it is listed.
bool is_recoverable(AudioErrorKind kind) {
  switch (kind) {
    case AudioErrorKind::DeviceDisconnected:
    case AudioErrorKind::StreamFailed:
    case AudioErrorKind::ProcessingFailed:
    case AudioErrorKind::TranscriptionFailed:
    case AudioErrorKind::BufferOverflow:
      return true;
    default:
      return false;
  }
}

RecordingState::RecordingState() : buffer_pool_(BufferPool::create(16, 48000)) {}

RecordingState::RecordingState(MonotonicClock clock)
    : clock_(std::move(clock)), buffer_pool_(BufferPool::create(16, 48000)) {}

// Clears the error counts and the last error, so that failures of an earlier run do not count
// towards the limits of this one.
void RecordingState::start() {
  is_recording_.store(true);
  {
    std::lock_guard lock(start_mutex_);
    start_time_ = now();
  }
  error_count_.store(0);
  recoverable_error_count_.store(0);
  std::lock_guard lock(last_error_mutex_);
  last_error_.reset();
}

// Can be called repeatedly, which report_error() and cleanup() rely on: a second call finds the
// fields empty. The start time, last error and chunk statistics are kept, so they can still be
// read after the stop.
void RecordingState::stop() {
  is_recording_.store(false);
  is_paused_.store(false);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  // The references are swapped into locals that live until the function returns. Whatever their
  // release sets off, such as closing the pipeline's channel with its last sender, then happens
  // with none of these mutexes held.
  std::shared_ptr<AudioChunkChannel> sender;
  {
    std::lock_guard lock(sender_mutex_);
    sender.swap(pipeline_sender_);
  }
  SharedDevice mic, sys;
  std::optional<std::pair<SharedDevice, DeviceType>> lost;
  {
    std::lock_guard lock(microphone_mutex_);
    mic.swap(microphone_device_);
  }
  {
    std::lock_guard lock(system_mutex_);
    sys.swap(system_device_);
  }
  {
    std::lock_guard lock(disconnected_mutex_);
    lost.swap(disconnected_device_);
  }
  kLog.info("Recording stopped, device references cleared");
}

// From the moment the flag is set, send_audio_chunk() drops audio. A reader that comes between the
// flag and the start time finds no current pause yet.
Status RecordingState::pause() {
  if (!is_recording_.load()) return fail("Cannot pause when not recording");
  if (is_paused_.load()) return fail("Recording is already paused");
  is_paused_.store(true);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_ = now();
  }
  kLog.info("Recording paused");
  return {};
}

// Moves the pause just ended into the total: paused at 10 s and resumed at 14 s adds 4 s. Audio
// flows again only after that, when the flag is cleared.
Status RecordingState::resume() {
  if (!is_recording_.load()) return fail("Cannot resume when not recording");
  if (!is_paused_.load()) return fail("Recording is not paused");
  {
    std::lock_guard lock(pause_start_mutex_);
    // The exchange empties the start time as it reads it, so one pause cannot be added twice.
    if (auto began = std::exchange(pause_start_, std::nullopt)) {
      const auto elapsed = now() - *began;
      {
        std::lock_guard total(total_pause_mutex_);
        total_pause_duration_ += elapsed;
      }
      kLog.info("Recording resumed after pause of {:.2}s", seconds(elapsed));
    }
  }
  is_paused_.store(false);
  return {};
}

// After the swap the parameter holds the old device, which is released after the lock, since
// locals are destroyed before parameters. The two setters for the system device and the pipeline
// sender work the same way.
void RecordingState::set_microphone_device(SharedDevice device) {
  std::lock_guard lock(microphone_mutex_);
  microphone_device_.swap(device);
}

void RecordingState::set_system_device(SharedDevice device) {
  std::lock_guard lock(system_mutex_);
  system_device_.swap(device);
}

RecordingState::SharedDevice RecordingState::get_microphone_device() const {
  std::lock_guard lock(microphone_mutex_);
  return microphone_device_;
}

RecordingState::SharedDevice RecordingState::get_system_device() const {
  std::lock_guard lock(system_mutex_);
  return system_device_;
}

std::optional<std::pair<RecordingState::SharedDevice, DeviceType>> RecordingState::get_disconnected_device() const {
  std::lock_guard lock(disconnected_mutex_);
  return disconnected_device_;
}

// The device is stored before the flag goes up, and clear_reconnection() lowers the flag before it
// removes the device, so neither of them shows a raised flag ahead of its device.
void RecordingState::begin_reconnection(SharedDevice device, DeviceType type) {
  {
    std::lock_guard lock(disconnected_mutex_);
    disconnected_device_.emplace(std::move(device), type);
  }
  is_reconnecting_.store(true);
}

void RecordingState::clear_reconnection() {
  is_reconnecting_.store(false);
  {
    std::lock_guard lock(disconnected_mutex_);
    disconnected_device_.reset();
  }
  kLog.info("Stopped reconnection attempt");
}

void RecordingState::set_pipeline_sender(std::shared_ptr<AudioChunkChannel> sender) {
  std::lock_guard lock(sender_mutex_);
  pipeline_sender_.swap(sender);
}

// A chunk that arrives during a pause is dropped and still reported as success, without being
// counted. After stop() the call fails, as there is no sender.
Status RecordingState::send_audio_chunk(RecordedAudioChunk chunk) {
  if (is_paused_.load()) return {};
  // Held through the send, so stop() cannot take the sender away halfway. The statistics mutex is
  // taken inside this one; code that needs both must keep that order.
  std::lock_guard lock(sender_mutex_);
  if (!pipeline_sender_) return fail("Audio pipeline not ready - no sender available");
  if (!pipeline_sender_->send(std::move(chunk))) return fail("Failed to send audio chunk");
  std::lock_guard stats(stats_mutex_);
  ++stats_.chunks_sent;
  stats_.last_chunk_time = now();
  return {};
}

void RecordingState::set_error_callback(ErrorCallback callback) {
  // Declared outside the locked block so that the old callback, and whatever it captured, is
  // destroyed after the mutex is released.
  ErrorCallback old;
  {
    std::lock_guard lock(callback_mutex_);
    old = std::exchange(error_callback_, std::move(callback));
  }
}

// Counts the error, stops if needed, records it and then tells the callback, which therefore finds
// the recording already stopped after a fatal error.
void RecordingState::report_error(AudioErrorKind kind, std::optional<DeviceType> device) {
  // fetch_add returns the earlier value, so adding 1 gives each caller its own number even when
  // threads report at the same time.
  const std::uint32_t total = error_count_.fetch_add(1) + 1;
  if (is_recoverable(kind)) {
    const std::uint32_t recoverable = recoverable_error_count_.fetch_add(1) + 1;
    kLog.warn("Recoverable audio error ({}): {}", recoverable, to_string(kind));
    if (recoverable >= kMaxRecoverableErrors) {
      kLog.error("Too many recoverable errors ({}), stopping recording", recoverable);
      stop();
    }
  } else {
    kLog.error("Non-recoverable audio error: {}", to_string(kind));
    stop();
  }
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = kind;
  }
  {
    // The callback runs on the reporting thread with this mutex held. It must not call
    // set_error_callback(), cleanup() or report_error(), which lock the same mutex.
    std::lock_guard lock(callback_mutex_);
    if (error_callback_) error_callback_(kind, device);
  }
  if (total >= kMaxTotalErrors) {
    kLog.error("Too many total audio errors ({}), stopping recording", total);
    stop();
  }
}

// Judges the latest error alone, so a recoverable one reported after a fatal one makes this false.
// The count check covers the moment in start() when the count is already 0 but the old error is
// still stored.
bool RecordingState::has_fatal_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_ && !is_recoverable(*last_error_) && error_count_.load() != 0;
}

std::optional<AudioErrorKind> RecordingState::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

RecordingStats RecordingState::get_stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

std::optional<double> RecordingState::get_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  return seconds(now() - *start_time_);
}

double RecordingState::get_total_pause_duration() const {
  std::lock_guard lock(total_pause_mutex_);
  return seconds(total_pause_duration_);
}

// Empty when not paused, and also when the flag is set but the start time is not there yet.
std::optional<double> RecordingState::get_current_pause_duration() const {
  if (!is_paused_.load()) return std::nullopt;
  std::lock_guard lock(pause_start_mutex_);
  if (!pause_start_) return std::nullopt;
  return seconds(now() - *pause_start_);
}

// Time since the start without finished pauses and the one in progress: 60 s elapsed, 10 s of
// earlier pauses and 5 s of the current one give 45 s.
std::optional<double> RecordingState::get_active_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  const double elapsed = seconds(now() - *start_time_);
  // This call releases its mutex before the pause start is locked below. resume() takes the
  // total's mutex while holding the pause start's, so holding them here the other way round could
  // deadlock.
  const double paused = get_total_pause_duration();
  double current = 0.0;
  if (is_paused_.load()) {
    std::lock_guard pause(pause_start_mutex_);
    if (pause_start_) current = seconds(now() - *pause_start_);
  }
  return elapsed - paused - current;
}

// The pipeline reads these flags before it mixes, so that a device whose stream is gone does not
// hold back the other. A role other than System counts as the microphone.
void RecordingState::set_capturing(DeviceType role, bool capturing) {
  (role == DeviceType::System ? system_capturing_ : microphone_capturing_).store(capturing);
}

bool RecordingState::is_capturing(DeviceType role) const {
  return (role == DeviceType::System ? system_capturing_ : microphone_capturing_).load();
}

// Stops first, so the sender and devices are gone before the rest is reset. The capture flags
// return to true, which makes a present device one to wait for again, and the statistics and
// summed pause time that start() leaves alone are cleared too.
void RecordingState::cleanup() {
  stop();
  clear_reconnection();
  set_capturing(DeviceType::Microphone, true);
  set_capturing(DeviceType::System, true);
  set_microphone_device(nullptr);
  set_system_device(nullptr);
  set_pipeline_sender(nullptr);
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  set_error_callback(nullptr);
  {
    std::lock_guard lock(stats_mutex_);
    stats_ = {};
  }
  {
    std::lock_guard lock(start_mutex_);
    start_time_.reset();
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  {
    std::lock_guard lock(total_pause_mutex_);
    total_pause_duration_ = {};
  }
  error_count_.store(0);
  recoverable_error_count_.store(0);
  buffer_pool_->clear();
}

}  // namespace pelko::audio
