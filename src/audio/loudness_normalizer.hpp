#pragma once
// Loudness normalisation to -23 LUFS with a -1 dBFS peak limiter, for the
// microphone.
//
// The gain follows the integrated (gated) loudness of everything seen since
// creation, measured by an EBU R128 meter fed in blocks of 512 samples; it is
// not bounded (very quiet input gets a large gain) and stays unchanged while
// the input is below the meter's gate (silence keeps gain 1). A 10 ms delay
// line then lets each sample be clipped in magnitude to the limit: output
// sample n is input sample n - (L - 1) times the gain, clipped, where
// L = max(1, rate / 100); the first L - 1 outputs are 0.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::audio {

inline constexpr double kTargetLoudnessLufs = -23.0;
inline constexpr float kLimiterCeiling = 0.8912509f;  // 10^(-1/20), -1 dBFS

class LoudnessNormalizer {
 public:
  // Error: "Failed to create EBU R128 normalizer: <meter error>".
  static Result<LoudnessNormalizer> create(std::uint32_t channels, std::uint32_t sample_rate);

  LoudnessNormalizer(LoudnessNormalizer&&) noexcept;
  LoudnessNormalizer& operator=(LoudnessNormalizer&&) noexcept;
  ~LoudnessNormalizer();

  std::vector<float> process(std::span<const float> samples);
  void process_in_place(std::span<float> samples);
  float gain() const;

 private:
  struct State;
  explicit LoudnessNormalizer(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace pelko::audio
