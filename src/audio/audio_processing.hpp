#pragma once
// Sample-level building blocks of the capture path on 32-bit floats: down-mix
// to mono, one-shot resampling and the first-order high-pass filter. (The
// persistent block resampler is in sinc_resampler.hpp, the loudness
// normaliser in loudness_normalizer.hpp.)

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::audio {

// Interleaved frames of `channels` samples (at least 1) to mono: the mean of
// the first two channels of each frame (a mono frame passes unchanged; further
// channels are ignored). A trailing partial frame counts as a frame: its
// available samples (at most two) are summed and divided by min(channels, 2).
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Resamples the whole input in one block (see SincResampler for the filter and
// its delay; the tail is not flushed). Empty input gives empty output, equal
// rates a copy. Fails on a zero rate.
Result<std::vector<float>> resample_one_shot(std::span<const float> samples, std::uint32_t source_rate,
                                             std::uint32_t target_rate);
// The same, but on failure the input comes back unchanged (at its own rate).
std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t source_rate,
                                  std::uint32_t target_rate);

// y[n] = alpha * (y[n-1] + x[n] - x[n-1]), alpha = RC / (RC + dt), computed in
// single precision. The memory carries over between calls, so consecutive
// blocks are filtered as one signal.
class HighPassFilter {
 public:
  HighPassFilter(float cutoff_hz, float sample_rate);
  std::vector<float> process(std::span<const float> samples);
  // Filters in place.
  void process_in_place(std::span<float> samples);
  float alpha() const { return alpha_; }

 private:
  float sample_rate_;
  float cutoff_hz_;
  float alpha_;
  float prev_input_ = 0.0f;
  float prev_output_ = 0.0f;
};

}  // namespace pelko::audio
