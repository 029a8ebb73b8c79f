#pragma once
// The state every participant of one running recording shares: the recording
// and pause flags, the timing of the recording and its pauses, the devices in
// use, the sender of the pipeline's input channel, the error counters and the
// callback through which audio errors reach the interface.
//
// Shared between the capture threads, the pipeline and the commands: flags and
// counters are atomics, every other field has a mutex of its own. Lock order:
// start time, then pause start, then total pause; pipeline sender, then stats.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/buffer_pool.hpp"
#include "audio/devices/audio_device.hpp"
#include "audio/recorded_chunk.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/channel.hpp"

namespace pelko::audio {

enum class AudioErrorKind : std::uint8_t {
  DeviceDisconnected = 0,
  StreamFailed = 1,
  ProcessingFailed = 2,
  TranscriptionFailed = 3,
  ChannelClosed = 4,
  InitializationFailed = 5,
  ConfigurationError = 6,
  PermissionDenied = 7,
  BufferOverflow = 8,
  SampleRateUnsupported = 9,
};
inline constexpr int kAudioErrorKindCount = 10;

// "DeviceDisconnected", ... (log lines).
std::string_view to_string(AudioErrorKind kind);
// "Audio device was disconnected", ... (the recording-error payload).
std::string_view user_message(AudioErrorKind kind);
// The same words naming the device whose stream the error is of, when the
// capture knows it: "Microphone was disconnected", "System audio device was
// disconnected", "Microphone stream encountered an error", "System audio
// stream encountered an error"; every other error as user_message(kind).
std::string user_message(AudioErrorKind kind, std::optional<DeviceType> device);
// Device loss, stream and processing failures, transcription failures and
// buffer overflows; the rest end the recording at once.
bool is_recoverable(AudioErrorKind kind);

// The pipeline's input channel.
using AudioChunkChannel = runtime::Channel<RecordedAudioChunk>;

struct RecordingStats {
  std::uint64_t chunks_sent = 0;
  std::optional<std::chrono::steady_clock::time_point> last_chunk_time;
};

class RecordingState {
 public:
  // The error's kind and, for an error of one device's stream, that device's role.
  using ErrorCallback = std::function<void(AudioErrorKind kind, std::optional<DeviceType> device)>;
  using SharedDevice = std::shared_ptr<const AudioDevice>;

  // Recoverable errors that stop the recording, and errors of any kind.
  static constexpr std::uint32_t kMaxRecoverableErrors = 10;
  static constexpr std::uint32_t kMaxTotalErrors = 15;

  // The monotonic clock the recording's durations are read from.
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  RecordingState();
  // Durations on `clock` instead of the steady clock (tests step it by hand).
  explicit RecordingState(MonotonicClock clock);
  static std::shared_ptr<RecordingState> create() { return std::make_shared<RecordingState>(); }

  void start();
  // Idempotent: clears the flags, the pause start, the sender and the devices;
  // keeps timing, counters, the last error, stats and the error callback.
  void stop();
  Status pause();
  Status resume();
  bool is_recording() const { return is_recording_.load(); }
  bool is_paused() const { return is_paused_.load(); }
  bool is_reconnecting() const { return is_reconnecting_.load(); }

  void set_microphone_device(SharedDevice device);
  void set_system_device(SharedDevice device);
  SharedDevice get_microphone_device() const;
  SharedDevice get_system_device() const;
  std::optional<std::pair<SharedDevice, DeviceType>> get_disconnected_device() const;
  // A reconnection is under way for `device`, of role `type`: the streams are
  // gone and are being opened again. Until clear_reconnection() (which
  // cleanup runs), is_reconnecting() is true and get_disconnected_device()
  // names it (stop lets go of the device).
  void begin_reconnection(SharedDevice device, DeviceType type);
  void clear_reconnection();
  // Whether the stream of a role is delivering audio: false once it failed
  // to open, died or was stopped, true again when one opens. The pipeline
  // waits for the audio of a capturing device only. True until told
  // otherwise, and again after cleanup.
  void set_capturing(DeviceType role, bool capturing);
  bool is_capturing(DeviceType role) const;

  // Replaces the sender; the channel itself belongs to the pipeline.
  void set_pipeline_sender(std::shared_ptr<AudioChunkChannel> sender);
  // Never waits. Errors: "Audio pipeline not ready - no sender available",
  // "Failed to send audio chunk" (channel closed). While paused the chunk is
  // dropped and the call succeeds.
  Status send_audio_chunk(RecordedAudioChunk chunk);

  void set_error_callback(ErrorCallback callback);
  // Counts, logs and records the error, stops the recording at the thresholds,
  // then hands the kind (and `device`, the role of the stream it is of, when
  // known) to the error callback. The callback must not report errors or
  // replace itself.
  void report_error(AudioErrorKind kind, std::optional<DeviceType> device = std::nullopt);
  bool has_fatal_error() const;
  std::uint32_t error_count() const { return error_count_.load(); }
  std::uint32_t recoverable_error_count() const { return recoverable_error_count_.load(); }
  std::optional<AudioErrorKind> last_error() const;

  RecordingStats get_stats() const;
  // Seconds since start, pauses included; none before start and after cleanup.
  std::optional<double> get_recording_duration() const;
  double get_total_pause_duration() const;
  std::optional<double> get_current_pause_duration() const;
  // Elapsed time less every pause (the current one included); not clamped.
  std::optional<double> get_active_recording_duration() const;

  // Stops and returns every field to its initial value.
  void cleanup();

  // The instant on the clock the recording's durations are read from; the
  // captures place their audio on the same clock.
  std::chrono::steady_clock::time_point monotonic_now() const { return now(); }

  const std::shared_ptr<BufferPool>& buffer_pool() const { return buffer_pool_; }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  MonotonicClock clock_;
  std::shared_ptr<BufferPool> buffer_pool_;
  mutable std::mutex microphone_mutex_;
  SharedDevice microphone_device_;
  mutable std::mutex system_mutex_;
  SharedDevice system_device_;
  mutable std::mutex disconnected_mutex_;
  std::optional<std::pair<SharedDevice, DeviceType>> disconnected_device_;
  mutable std::mutex sender_mutex_;
  std::shared_ptr<AudioChunkChannel> pipeline_sender_;
  mutable std::mutex callback_mutex_;
  ErrorCallback error_callback_;
  mutable std::mutex stats_mutex_;
  RecordingStats stats_;
  mutable std::mutex start_mutex_;
  std::optional<Clock::time_point> start_time_;
  mutable std::mutex pause_start_mutex_;
  std::optional<Clock::time_point> pause_start_;
  mutable std::mutex total_pause_mutex_;
  Clock::duration total_pause_duration_{};
  std::atomic<std::uint32_t> error_count_{0};
  std::atomic<std::uint32_t> recoverable_error_count_{0};
  std::atomic<bool> is_recording_{false};
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> is_reconnecting_{false};
  std::atomic<bool> microphone_capturing_{true};
  std::atomic<bool> system_capturing_{true};
  mutable std::mutex last_error_mutex_;
  std::optional<AudioErrorKind> last_error_;
};

}  // namespace pelko::audio
