#pragma once
// Capture processing for one input stream: each callback block of interleaved
// floats becomes one mono 48 kHz chunk for the recording state. The
// microphone is high-pass filtered at 80 Hz and loudness-normalised after
// resampling; system audio stays raw apart from the down-mix and resampling.
//
// Blocks of any length are resampled through a persistent 512-sample block
// resampler; samples wait in a buffer until a whole block is there, so a
// callback may send nothing. Audio that cannot be brought to 48 kHz is dropped
// and reported, never sent at the device's own rate.
//
// Each capture's audio is laid on a timeline that starts at its origin (the
// recording's streams share one). A device that delivers its first audio late
// (a sound server's monitor source can take two seconds) has silence put
// before that audio for the time it missed, so that its audio and the other
// device's stay aligned and the recording is as long as the time it ran.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_processing.hpp"
#include "audio/devices/audio_device.hpp"
#include "audio/loudness_normalizer.hpp"
#include "audio/recording_state.hpp"
#include "audio/sinc_resampler.hpp"
#include "platform/base/result.hpp"

namespace pelko::audio {

// The resampling strategy text of a ratio target / source, for log lines.
std::string_view resampling_strategy(double ratio);

// The kind a stream error's text stands for (case-insensitive):
// disconnection texts, permission texts, "channel closed", else StreamFailed.
AudioErrorKind classify_stream_error(std::string_view text);

class AudioCapture {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `origin`: where the capture's timeline starts, on the recording state's
  // clock; none: now.
  AudioCapture(std::shared_ptr<const AudioDevice> device, std::shared_ptr<RecordingState> state,
               std::uint32_t sample_rate, std::uint16_t channels, DeviceType device_type,
               std::optional<TimePoint> origin = std::nullopt);

  // From the stream's data callback; never fails, never waits on the pipeline.
  void process_audio_data(std::span<const float> samples);
  // From the stream's error callback.
  void handle_stream_error(const Error& error);

  bool has_resampler() const;
  bool has_normalizer() const;
  std::uint64_t chunks_taken() const { return chunk_counter_.load(); }
  std::size_t buffered_samples() const;
  // Whether any audio has arrived from the device since the recording ran.
  bool has_delivered() const { return delivered_.load(); }
  // The instant up to which the device has delivered its audio: the origin,
  // the silence before the first audio and every frame since.
  TimePoint covered_until() const { return origin_ + std::chrono::nanoseconds(covered_ns_.load()); }
  // The timeline ends at `instant`: audio after it is not sent, and a device
  // that had delivered nothing by then sends nothing more. A stop sets it,
  // so that the recording's audio ends where the stop asked, however many
  // periods the device hands over meanwhile.
  void end_at(TimePoint instant) { end_ns_.store((instant - origin_).count()); }
  // Sends the audio still held while the start settled. For the stream's
  // stop, once its callbacks have ended.
  void flush();

  // How much of a late device's first audio the capture holds, to learn how
  // much of the time before it the device really missed: a device that
  // stalled hands over what it kept in a burst, and every block of the burst
  // lowers the silence owed.
  static constexpr std::chrono::milliseconds kStartSettle{1000};

 private:
  // The block at 48 kHz; none when nothing is to be sent for this block.
  std::optional<std::vector<float>> to_pipeline_rate(std::vector<float> mono);
  // Places a block of `frames` device frames on the timeline and returns how
  // many of them lie before its end; while the start settles, each block
  // bounds the silence owed before the device's first audio.
  std::size_t place_on_timeline(std::size_t frames);
  // Sends a processed block, or holds it while the start settles.
  void send_or_hold(std::vector<float> data);
  // The silence owed before the first audio and the audio held since,
  // as one block; the start is settled from here on.
  std::vector<float> release_held_locked();
  void send(std::vector<float> data);

  std::shared_ptr<const AudioDevice> device_;
  std::shared_ptr<RecordingState> state_;
  std::atomic<std::uint64_t> chunk_counter_{0};
  mutable std::mutex resampler_mutex_;
  std::optional<SincResampler> resampler_;
  mutable std::mutex buffer_mutex_;
  std::vector<float> resample_buffer_;
  std::mutex high_pass_mutex_;
  std::optional<HighPassFilter> high_pass_;
  mutable std::mutex normalizer_mutex_;
  std::optional<LoudnessNormalizer> normalizer_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  DeviceType device_type_;
  bool needs_resampling_;
  TimePoint origin_;
  std::atomic<bool> delivered_{false};
  std::atomic<std::int64_t> covered_ns_{0};
  std::atomic<std::int64_t> end_ns_{std::numeric_limits<std::int64_t>::max()};
  // The start: until kStartSettle of audio has come the audio of a late
  // device is held, and the silence before it is the least every block allows.
  std::mutex timeline_mutex_;
  bool settled_ = false;
  TimePoint first_arrival_{};
  std::int64_t audio_ns_ = 0;
  std::int64_t lead_in_ns_ = std::numeric_limits<std::int64_t>::max();
  // The silence the first block alone allowed, for the log.
  std::int64_t first_bound_ns_ = 0;
  std::vector<float> held_;
};

}  // namespace pelko::audio
