#include "audio/loudness_normalizer.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

#include "platform/base/log.hpp"

namespace pelko::audio {
namespace {

const log::Logger kLog("app_lib::audio::loudness_normalizer");
constexpr std::size_t kMeterBlock = 512;

struct MeterDeleter {
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

}  // namespace

struct LoudnessNormalizer::State {
  std::unique_ptr<ebur128_state, MeterDeleter> meter;
  std::vector<float> block;  // samples waiting for the meter
  float gain = 1.0f;
  std::vector<float> delay;
  std::vector<float> limiter;
  std::size_t position = 0;

  void feed_meter() {
    const int rc = ebur128_add_frames_float(meter.get(), block.data(), block.size());
    block.clear();
    if (rc != EBUR128_SUCCESS) {
      kLog.warn("Failed to add frames to EBU R128: error {}", rc);
      return;
    }
    double loudness = 0.0;
    if (ebur128_loudness_global(meter.get(), &loudness) != EBUR128_SUCCESS) return;
    // Below the gate the meter answers minus infinity: the gain stays.
    if (std::isfinite(loudness) && loudness < 0.0) {
      const float exponent = static_cast<float>(kTargetLoudnessLufs - loudness) / 20.0f;
      gain = std::pow(10.0f, exponent);
    }
  }
};

Result<LoudnessNormalizer> LoudnessNormalizer::create(std::uint32_t channels, std::uint32_t sample_rate) {
  if (channels == 0 || sample_rate < 16 || sample_rate > 2822400)
    return failf(ErrorKind::InvalidData, "Failed to create EBU R128 normalizer: invalid format ({} channels, {} Hz)",
                 channels, sample_rate);
  // The histogram form of the gated measurement answers in constant time
  // however long the recording runs (the block list would be walked in full
  // on every update).
  ebur128_state* raw = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
  if (!raw) return fail("Failed to create EBU R128 normalizer: the meter could not be allocated", ErrorKind::Other);
  auto s = std::make_unique<State>();
  s->meter.reset(raw);
  s->block.reserve(kMeterBlock);
  const std::size_t length = std::max<std::size_t>(1, sample_rate / 100);
  s->delay.assign(length, 0.0f);
  s->limiter.assign(length, 1.0f);
  return LoudnessNormalizer(std::move(s));
}

LoudnessNormalizer::LoudnessNormalizer(std::unique_ptr<State> state) : s_(std::move(state)) {}
LoudnessNormalizer::LoudnessNormalizer(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer& LoudnessNormalizer::operator=(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer::~LoudnessNormalizer() = default;

float LoudnessNormalizer::gain() const { return s_->gain; }

void LoudnessNormalizer::process_in_place(std::span<float> samples) {
  State& s = *s_;
  const std::size_t length = s.delay.size();
  std::size_t i = 0;
  while (i < samples.size()) {
    // Up to the next meter feed, the gain is fixed: run that stretch in one loop.
    const std::size_t run = std::min(samples.size() - i, kMeterBlock - s.block.size());
    s.block.insert(s.block.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                   samples.begin() + static_cast<std::ptrdiff_t>(i + run));
    const bool feed = s.block.size() == kMeterBlock;
    // The gain computed from a full block applies from that block's last sample on.
    const std::size_t before = feed ? run - 1 : run;
    auto step = [&](float& sample) {
      const float v = sample * s.gain;
      const float a = std::fabs(v);
      s.delay[s.position] = v;
      s.limiter[s.position] = a > kLimiterCeiling ? kLimiterCeiling / a : 1.0f;
      s.position = s.position + 1 == length ? 0 : s.position + 1;
      // limit / |v| times v can round one step past the limit.
      sample = std::clamp(s.delay[s.position] * s.limiter[s.position], -kLimiterCeiling, kLimiterCeiling);
    };
    for (std::size_t k = 0; k < before; ++k) step(samples[i + k]);
    if (feed) {
      s.feed_meter();
      step(samples[i + run - 1]);
    }
    i += run;
  }
}

std::vector<float> LoudnessNormalizer::process(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  process_in_place(out);
  return out;
}

}  // namespace pelko::audio
