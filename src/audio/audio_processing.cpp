/*
 * Turns interleaved floats into mono, changes a whole buffer's sample rate in one go and takes out
 * low frequencies. The down-mix and the resampling functions keep nothing between calls: every
 * resampling builds a SincResampler of its own, sized to the input. HighPassFilter does carry its
 * last input and output over, so one instance must see the blocks of one signal in order.
 */
#include "audio/audio_processing.hpp"

#include <algorithm>
#include <numbers>

#include "audio/sinc_resampler.hpp"
#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::audio_processing");

// Serves the log line alone. The first match wins: 44100 to 48000 Hz is 1.09, "Small upsampling";
// 48000 to 16000 Hz is 0.33, "Anti-aliased downsampling".
std::string_view preset_line(double ratio) {
  if (ratio >= 2.0) return "High-quality upsampling";
  if (ratio >= 1.5) return "Moderate upsampling";
  if (ratio > 1.0) return "Small upsampling";
  if (ratio > 0.5) return "Moderate downsampling";
  return "Anti-aliased downsampling";
}

}  // namespace

// A channel count of 0 is taken as 1, which keeps the division and the loop step valid. Five
// stereo samples give three mono ones, the last being half of the fifth sample.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  if (ch == 1) return {samples.begin(), samples.end()};
  const float divisor = static_cast<float>(std::min<std::size_t>(ch, 2));
  std::vector<float> mono;
  mono.reserve(samples.size() / ch + 1);
  for (std::size_t i = 0; i < samples.size(); i += ch) {
    const std::size_t frame = std::min(ch, samples.size() - i);
    float sum = samples[i];
    if (frame >= 2) sum += samples[i + 1];
    mono.push_back(sum / divisor);
  }
  return mono;
}

Result<std::vector<float>> resample_one_shot(std::span<const float> samples, std::uint32_t source_rate,
                                             std::uint32_t target_rate) {
  if (samples.empty()) return std::vector<float>{};
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  // Divided as doubles, so a zero source rate gives infinity here instead of trapping, and the
  // failure comes back as a Result.
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  kLog.debug("{}: {}Hz → {}Hz (ratio: {:.2f}x)", preset_line(ratio), source_rate, target_rate, ratio);
  auto resampler = SincResampler::create(source_rate, target_rate, samples.size());
  if (!resampler) return fail(resampler.error());
  std::vector<float> out;
  if (auto r = resampler->process(samples, out); !r) return fail(r.error());
  kLog.debug("Resampling complete: {} samples → {} samples", samples.size(), out.size());
  return out;
}

std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t source_rate,
                                  std::uint32_t target_rate) {
  auto out = resample_one_shot(samples, source_rate, target_rate);
  if (out) return std::move(*out);
  kLog.debug("Resampling failed: {}, returning original audio", out.error());
  return {samples.begin(), samples.end()};
}

HighPassFilter::HighPassFilter(float cutoff_hz, float sample_rate) : sample_rate_(sample_rate), cutoff_hz_(cutoff_hz) {
  kLog.info("Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_hz, sample_rate);
  // For 80 Hz at 48000 Hz, rc is about 0.001989 and dt 0.0000208, so alpha is about 0.9896.
  const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_hz_);
  const float dt = 1.0f / sample_rate_;
  alpha_ = rc / (rc + dt);
}

void HighPassFilter::process_in_place(std::span<float> samples) {
  const float alpha = alpha_;
  float px = prev_input_, py = prev_output_;
  for (float& v : samples) {
    // The raw input is kept before v is overwritten, because the next step subtracts it. A
    // constant input therefore fades by the factor alpha with every sample.
    const float x = v;
    py = alpha * (py + x - px);
    px = x;
    v = py;
  }
  prev_input_ = px;
  prev_output_ = py;
}

std::vector<float> HighPassFilter::process(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  process_in_place(out);
  return out;
}

}  // namespace pelko::audio
