#pragma once
// A band-limited sinc resampler for one channel of 32-bit floats.
//
// Output sample j stands for the input at time j * source / target minus half
// the sinc length (the filter's delay, which is not compensated): it is made
// from the sinc-length input samples ending at input index floor(j * source /
// target), so every output is produced as soon as its last input has arrived.
// Input before the first sample counts as silence. Positions are kept as exact
// fractions, so the output never drifts against the input.
//
// The filter: a sinc with its cutoff at 0.95 of the lower of the two Nyquist
// frequencies, under a squared Blackman-Harris window, tabulated at as many
// fractional positions per sample as the sinc is long and interpolated between
// them (linearly or with a cubic through four positions).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::audio {

enum class SincInterpolation { Linear, Cubic };

struct SincPreset {
  std::size_t sinc_len;
  SincInterpolation interpolation;
};

inline constexpr double kSincCutoff = 0.95;
inline constexpr std::size_t kResamplerBlockSize = 512;

// ratio = target / source: >= 2 512 cubic; [1.5, 2) 384 cubic; (1, 1.5) 256
// linear; (0.5, 1) 384 linear; <= 0.5 512 cubic. (A ratio of exactly 1 never
// needs a resampler; it gets the (1, 1.5) preset.)
SincPreset select_sinc_preset(double ratio);

class SincResampler {
 public:
  // A resampler from `source_rate` to `target_rate` taking input blocks of
  // exactly `block_size` samples. Fails on a zero rate or block size.
  static Result<SincResampler> create(std::uint32_t source_rate, std::uint32_t target_rate, SincPreset preset,
                                      std::size_t block_size);
  static Result<SincResampler> create(std::uint32_t source_rate, std::uint32_t target_rate, std::size_t block_size);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  std::size_t block_size() const;
  SincPreset preset() const;
  // Resamples one block (exactly block_size() samples) and appends what it
  // produced to `out`; the count varies from block to block. Fails on a block
  // of another length, leaving the state unchanged.
  Status process(std::span<const float> block, std::vector<float>& out);

 private:
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace pelko::audio
