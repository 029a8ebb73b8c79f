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

#include <atomic>
#include <cstdint>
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
  AudioCapture(std::shared_ptr<const AudioDevice> device, std::shared_ptr<RecordingState> state,
               std::uint32_t sample_rate, std::uint16_t channels, DeviceType device_type);

  // From the stream's data callback; never fails, never waits on the pipeline.
  void process_audio_data(std::span<const float> samples);
  // From the stream's error callback.
  void handle_stream_error(const Error& error);

  bool has_resampler() const;
  bool has_normalizer() const;
  std::uint64_t chunks_taken() const { return chunk_counter_.load(); }
  std::size_t buffered_samples() const;

 private:
  // The block at 48 kHz; none when nothing is to be sent for this block.
  std::optional<std::vector<float>> to_pipeline_rate(std::vector<float> mono);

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
};

}  // namespace pelko::audio
