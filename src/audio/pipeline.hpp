#pragma once
// The audio pipeline of one recording: a task that reads the capture chunks
// of both devices, keeps each device's audio in a ring buffer, cuts both into
// aligned 600 ms windows, mixes each pair into one mono window and
//   - runs voice-activity detection on it, sending every finished speech
//     segment of at least 800 samples (16 kHz) to transcription;
//   - sends a copy to the recording saver;
//   - reports per-chunk statistics to a statistics task.
// Flush signals on the input channel close the speech in progress. The task
// ends, after a last flush, once every sender of its input channel is gone;
// its transcription and saver senders go with it.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/batch_processor.hpp"
#include "audio/device_detection.hpp"
#include "audio/recorded_chunk.hpp"
#include "audio/recording_state.hpp"
#include "audio/vad/vad.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::audio {

// Segments shorter than this (50 ms at 16 kHz) are not worth transcribing.
inline constexpr std::size_t MIN_SEGMENT_SAMPLES = 800;
inline constexpr std::uint32_t kPipelineWindowMs = 600;
inline constexpr std::uint32_t kPipelineRedemptionMs = 400;
// How many whole windows a device may run ahead of the other while the
// pipeline waits for the other's audio of that time. One more window, and
// the queue's room of eight would be reached.
inline constexpr std::size_t kMaxLagWindows = 7;

// What the pipeline needs of voice-activity detection.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // Segments finished by this window, and the error that cut the call short.
  virtual vad::VadOutput process(std::span<const float> window) = 0;
  // Every remaining segment, open speech forced to an end.
  virtual Result<std::vector<vad::SpeechSegment>> flush() = 0;
};

// The Silero detector at `sample_rate` with a 400 ms redemption time.
Result<std::unique_ptr<SpeechDetector>> make_speech_detector(std::uint32_t sample_rate);

// Each device's audio since the last window. Created with room for 8 windows;
// a device further ahead loses its oldest samples.
//
// The devices hand their audio over at their own pace: one may deliver a
// period or a burst of seconds later than the other. A window is mixed once
// both devices have its audio; a device that runs ahead waits for the other
// for up to kMaxLagWindows windows, and only then is its window mixed with
// the other's partial audio and silence, so that a late burst still lands on
// the time it belongs to. The silence stood in for audio the lagging device
// had not delivered: when that device's next audio begins with silence (the
// silence a capture puts before a late first audio), as much of it as was
// already mixed is not mixed twice.
class DeviceRingBuffers {
 public:
  // A device that is not there (`false`) is never waited for.
  explicit DeviceRingBuffers(std::uint32_t sample_rate, bool microphone_present = true, bool system_present = true);

  // A present device whose stream is gone (it never opened, or died) is not
  // waited for either while it does not capture: the other's windows are
  // mixed as they fill. Its silence is still owed, so that the silence a
  // stream that comes back puts first is not mixed twice.
  void set_capturing(bool system, bool capturing) { (system ? system_capturing_ : microphone_capturing_) = capturing; }

  // Whether take_window() may wait for a lagging device, or must mix what
  // there is.
  enum class Lag { Wait, Pad };

  // Appends to the system queue when `system`, else to the microphone queue;
  // then trims each queue longer than max_samples() to its newest samples.
  void add_samples(bool system, std::span<const float> samples);
  // A window from each queue once both hold one. When only one does: with
  // Lag::Wait, nothing while the other device is present and the full one
  // holds at most kMaxLagWindows windows; else a window from each, the
  // shorter completed with zeros. Nothing while both hold less than a window.
  // A device that is present but not capturing is not waited for.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_window(Lag lag = Lag::Wait);
  // Whatever both queues still hold (less than a window when take_window()
  // has been drained); nothing when both are empty.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> take_rest();

  std::size_t window_samples() const { return window_samples_; }
  std::size_t max_samples() const { return max_samples_; }
  std::size_t microphone_len() const { return microphone_.size(); }
  std::size_t system_len() const { return system_.size(); }

 private:
  static void trim(std::vector<float>& queue, std::size_t max);
  static std::vector<float> take(std::vector<float>& queue, std::size_t n);

  std::size_t window_samples_;
  std::size_t max_samples_;
  bool microphone_present_;
  bool system_present_;
  bool microphone_capturing_ = true;
  bool system_capturing_ = true;
  std::vector<float> microphone_;
  std::vector<float> system_;
  // Zeros mixed in for each device while it lagged, not yet matched by its
  // own silence.
  std::size_t microphone_owed_ = 0;
  std::size_t system_owed_ = 0;
};

// The sum of both windows, sample by sample, clamped to [-1, 1] (a missing
// sample counts as 0).
std::vector<float> mix_windows(std::span<const float> microphone, std::span<const float> system);

struct PipelineDevice {
  std::string name;  // "No Microphone" / "No System Audio" for an absent device
  DeviceKind kind = DeviceKind::Unknown;
  // False for an absent device: the mixing never waits for its audio.
  bool present = true;
};

class AudioPipeline {
 public:
  // `input` is the channel's receiving side. `detector` none: the Silero
  // detector. Error: "VAD processor creation failed: <cause>".
  static Result<std::unique_ptr<AudioPipeline>> create(std::shared_ptr<AudioChunkChannel> input,
                                                       std::shared_ptr<AudioChunkChannel> transcription_sender,
                                                       std::shared_ptr<RecordingState> state,
                                                       std::uint32_t sample_rate, const PipelineDevice& microphone,
                                                       const PipelineDevice& system, runtime::Runtime& runtime,
                                                       std::unique_ptr<SpeechDetector> detector = nullptr);

  void set_saver_sender(std::shared_ptr<AudioChunkChannel> sender) { saver_sender_ = std::move(sender); }

  // The task body: handles chunks until the input channel is closed and
  // drained, then handles the audio short of a window and flushes.
  void run();
  // Handles one chunk: a flush signal mixes every whole window held for a
  // lagging device (the stop's signals come after the last audio) and
  // flushes; audio goes through the windows.
  void handle(RecordedAudioChunk chunk);
  // Closes open speech and sends the segments; always succeeds (a detector
  // failure is logged).
  void flush();

  std::uint64_t segments_sent() const { return segments_sent_; }
  std::uint64_t chunks_processed() const { return chunks_processed_; }
  const DeviceRingBuffers& ring_buffers() const { return buffers_; }
  BatchProcessor& statistics() { return statistics_; }

 private:
  AudioPipeline(std::shared_ptr<AudioChunkChannel> input, std::shared_ptr<AudioChunkChannel> transcription_sender,
                std::shared_ptr<RecordingState> state, std::uint32_t sample_rate,
                std::unique_ptr<SpeechDetector> detector, runtime::Runtime& runtime, bool microphone_present,
                bool system_present);
  // Mixes and hands on every window the queues can give, `lag` deciding
  // whether a lagging device is waited for (a device whose stream is gone,
  // as the recording state tells, never is).
  void mix_windows_ready(DeviceRingBuffers::Lag lag, double timestamp);
  void handle_window(std::vector<float> mixed, double timestamp);
  // Sends one segment unless it is too short; `final` picks the flush's log lines.
  void send_segment(vad::SpeechSegment segment, bool final);

  std::shared_ptr<AudioChunkChannel> input_;
  std::shared_ptr<AudioChunkChannel> transcription_sender_;
  std::shared_ptr<AudioChunkChannel> saver_sender_;
  std::shared_ptr<RecordingState> state_;
  std::uint32_t sample_rate_;
  std::unique_ptr<SpeechDetector> detector_;
  DeviceRingBuffers buffers_;
  BatchProcessor statistics_;
  std::uint64_t segments_sent_ = 0;
  std::uint64_t chunks_processed_ = 0;
  double last_timestamp_ = 0.0;
};

// One pipeline task per recording, held by the recording manager.
class AudioPipelineManager {
 public:
  // Creates the input channel, hands one sender to the recording state
  // (replacing its previous one), keeps another, and spawns the pipeline task
  // on `runtime`. A task of an earlier start is left to end on its own.
  Status start(runtime::Runtime& runtime, const std::shared_ptr<RecordingState>& state,
               std::shared_ptr<AudioChunkChannel> transcription_sender, std::uint32_t sample_rate,
               std::shared_ptr<AudioChunkChannel> saver_sender, const PipelineDevice& microphone,
               const PipelineDevice& system, std::unique_ptr<SpeechDetector> detector = nullptr);

  // The manager's sender, through which a stop sends the flush signals; none
  // before start and after drop_sender().
  std::shared_ptr<AudioChunkChannel> sender() const { return sender_; }
  void drop_sender() { sender_.reset(); }
  // Waits for the pipeline task to end: after every sender is gone.
  void wait();
  // The stop's flush: one flush signal, 20 ms, three more (the largest id,
  // then one and two below), 10 ms; then our sender goes and the task is
  // waited for. The caller has released the recording state's sender, so the
  // task ends after its last flush, closing the transcription channel.
  void force_flush();

 private:
  std::shared_ptr<AudioChunkChannel> sender_;
  std::optional<std::future<void>> task_;
};

}  // namespace pelko::audio
