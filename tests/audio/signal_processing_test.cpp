// The sample-level stages of the capture path: down-mix, the sinc resampler
// (lengths, block-wise use, passband and attenuation above the cutoff), the
// high-pass filter and the loudness normaliser with its limiter.

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_processing.hpp"
#include "audio/loudness_normalizer.hpp"
#include "audio/sinc_resampler.hpp"

namespace pelko::audio {
namespace {

// The phase comes from the sample index in double precision, not from a running sum, so a tone of
// many seconds does not drift in pitch. Each call starts at phase zero, so out[0] is 0.
std::vector<float> sine(double freq, std::uint32_t rate, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return out;
}

// Sums in double so that long signals of small floats keep their precision. An empty span gives 0
// instead of dividing zero by zero.
double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The floor of 1e-12 turns a fully silent output into -240 dB; without it the logarithm of zero
// would give minus infinity.
double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

TEST(Downmix, AveragesTheFirstTwoChannelsAndKeepsAPartialFrame) {
  // Two channels and five samples make two whole frames and a lone 0.8. The lone sample is still
  // divided by two, as if its partner were zero, which gives 0.4.
  const std::vector<float> stereo = {0.1f, 0.3f, -0.5f, 0.5f, 0.8f};
  EXPECT_EQ(downmix_to_mono(stereo, 2), (std::vector<float>{0.2f, 0.0f, 0.4f}));

  // The first frame gives (1 + 3) / 2 = 2. The values 100 and 7 in the other four channels would
  // shift the result at once if they were mixed in.
  const std::vector<float> six = {1, 3, 100, 100, 100, 100, -1, -3, 7, 7, 7, 7};
  EXPECT_EQ(downmix_to_mono(six, 6), (std::vector<float>{2, -2}));

  const std::vector<float> mono = {0.25f, -0.75f};
  EXPECT_EQ(downmix_to_mono(mono, 1), mono);
}

TEST(SincPresets, FollowTheRatio) {
  struct Row {
    double ratio;
    std::size_t sinc_len;
    SincInterpolation interpolation;
  };
  // The choice is not symmetric around 1: a ratio of 1.5 and one of 0.75 both use length 384, but
  // the first is cubic and the second linear. 48000 / 44100 is about 1.09 and gets the shortest
  // filter.
  const Row rows[] = {
      {3.0, 512, SincInterpolation::Cubic},  {2.0, 512, SincInterpolation::Cubic},
      {1.5, 384, SincInterpolation::Cubic},  {48000.0 / 44100, 256, SincInterpolation::Linear},
      {0.75, 384, SincInterpolation::Linear}, {0.5, 512, SincInterpolation::Cubic},
      {1.0 / 3, 512, SincInterpolation::Cubic},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ratio);
    EXPECT_EQ(select_sinc_preset(r.ratio).sinc_len, r.sinc_len);
    EXPECT_EQ(select_sinc_preset(r.ratio).interpolation, r.interpolation);
  }
}

struct RatePair {
  std::uint32_t from;
  std::uint32_t to;
};
// Covers both directions, with whole ratios and one awkward one: 44100 to 48000 reduces to
// 147:160.
const RatePair kRates[] = {{44100, 48000}, {16000, 48000}, {96000, 48000}, {48000, 16000}};

TEST(Resampler, OneSecondBecomesOneSecondAtTheNewRate) {
  for (auto [from, to] : kRates) {
    SCOPED_TRACE(::testing::Message() << from << " -> " << to);
    auto out = resample_one_shot(sine(440, from, from), from, to);
    ASSERT_TRUE(out) << out.error().long_form();
    EXPECT_EQ(out->size(), to);
    // A length that is no whole multiple: ceil(n * to / from).
    auto odd = resample_one_shot(sine(440, from, 1001), from, to);
    ASSERT_TRUE(odd);
    // Adding from - 1 before the integer division rounds up. For 44100 to 48000, 1001 samples
    // become 1089.5 and so 1090; for 16000 to 48000 the result is exactly 3003.
    EXPECT_EQ(odd->size(), (std::size_t{1001} * to + from - 1) / from);
  }
}

TEST(Resampler, BlocksOf512GiveTheOneShotOutputWithoutDrift) {
  for (auto [from, to] : kRates) {
    SCOPED_TRACE(::testing::Message() << from << " -> " << to);
    // Enough blocks for a small error per block to add up to a visible difference in total length.
    // At 44100 to 48000 a 512-sample block is worth about 557.3 output samples, so the yield has
    // to alternate between 557 and 558.
    const std::size_t blocks = 300;
    auto input = sine(997, from, blocks * kResamplerBlockSize, 0.7f);
    auto resampler = SincResampler::create(from, to, kResamplerBlockSize);
    ASSERT_TRUE(resampler);
    std::vector<float> streamed;
    for (std::size_t b = 0; b < blocks; ++b) {
      // process appends to the vector it is given, so the yield of one block is the growth in
      // size.
      const std::size_t before = streamed.size();
      ASSERT_TRUE(resampler->process(std::span(input).subspan(b * kResamplerBlockSize, kResamplerBlockSize), streamed));
      // Each block yields floor or ceil of its share.
      EXPECT_NEAR(double(streamed.size() - before), kResamplerBlockSize * double(to) / from, 1.0);
    }
    auto whole = resample_one_shot(input, from, to);
    ASSERT_TRUE(whole);
    // Must stop the test on a mismatch, because the next loop indexes both vectors with one
    // counter.
    ASSERT_EQ(streamed.size(), whole->size());
    for (std::size_t i = 0; i < streamed.size(); ++i) ASSERT_NEAR(streamed[i], (*whole)[i], 1e-6f) << i;
  }
}

TEST(Resampler, RefusesABlockOfTheWrongLength) {
  auto resampler = SincResampler::create(44100, 48000, kResamplerBlockSize);
  ASSERT_TRUE(resampler);
  std::vector<float> out;
  // The block length is fixed when the resampler is created. A shorter block is refused, not
  // padded, and nothing is appended to the output.
  std::vector<float> short_block(320, 0.0f);
  EXPECT_FALSE(resampler->process(short_block, out));
  EXPECT_TRUE(out.empty());
}

TEST(Resampler, EqualRatesAndEmptyInputPassThrough) {
  const auto x = sine(100, 48000, 100);
  // Exact equality holds only if no filter runs: any convolution would alter the samples slightly.
  EXPECT_EQ(resample_audio(x, 48000, 48000), x);
  EXPECT_TRUE(resample_audio({}, 44100, 48000).empty());
  // A zero rate cannot be resampled: the input comes back unchanged.
  EXPECT_FALSE(resample_one_shot(x, 0, 48000));
  EXPECT_EQ(resample_audio(x, 0, 48000), x);
}

// Tones in the passband keep their level; tones above the cutoff (0.95 of the
// lower Nyquist frequency) are removed, across a stepped sweep of the stopband.
TEST(Resampler, KeepsThePassbandAndAttenuatesAboveTheCutoff) {
  struct Case {
    std::uint32_t from, to;
    std::vector<double> pass;  // Hz
    double stop_from, stop_to; // Hz, swept in steps
    double min_attenuation_db;
  };
  // The sweeps start above the lower Nyquist frequency where the input can hold such tones. Going
  // from 48000 to 16000 that limit is 8000 Hz and the cutoff 7600 Hz. When upsampling, the input
  // ends at its own Nyquist frequency, so the sweep lies close to the cutoff, where the filter is
  // still falling, and less attenuation is required.
  const Case cases[] = {
      {48000, 16000, {300, 1000, 4000, 7000}, 8500, 23500, 80},
      {96000, 48000, {300, 1000, 10000, 20000}, 25000, 47000, 80},
      {44100, 48000, {300, 1000, 10000, 19000}, 21700, 22000, 40},
      {16000, 48000, {300, 1000, 4000, 7000}, 7900, 7990, 20},
  };
  for (const auto& c : cases) {
    const std::size_t n = c.from;  // one second
    const std::size_t skip = 1024; // the filter's ramp-in
    for (double f : c.pass) {
      SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " at " << f << " Hz");
      auto in = sine(f, c.from, n);
      auto out = resample_audio(in, c.from, c.to);
      // Trims both ends of the output, where the filter overlaps the edge of the signal. The
      // shortest output, 16000 samples, still leaves 13952 to measure.
      const double gain = rms(std::span(out).subspan(skip, out.size() - 2 * skip)) / rms(in);
      // A tolerance of 0.05 dB is about 0.6 percent in amplitude.
      EXPECT_NEAR(db(gain), 0.0, 0.05);
    }
    double worst = -1000;
    const double step = (c.stop_to - c.stop_from) / 15;
    // The extra 1 Hz keeps the last tone in the sweep when the repeated additions round slightly
    // upwards. The smallest step is 6 Hz, so it cannot let in a seventeenth tone.
    for (double f = c.stop_from; f <= c.stop_to + 1; f += step) {
      auto in = sine(f, c.from, n);
      auto out = resample_audio(in, c.from, c.to);
      const double gain = rms(std::span(out).subspan(skip, out.size() - 2 * skip)) / rms(in);
      // Keeps the highest gain, so the least attenuated tone decides the case.
      worst = std::max(worst, db(gain));
    }
    EXPECT_LE(worst, -c.min_attenuation_db) << c.from << " -> " << c.to;
  }
}

TEST(HighPassFilter, ConstantInputDecaysByAlphaPerSample) {
  HighPassFilter filter(80.0f, 48000.0f);
  // Matches RC / (RC + dt) with RC = 1 / (2 * pi * 80) and dt = 1 / 48000.
  EXPECT_EQ(filter.alpha(), 0.9896366f);
  std::vector<float> ones(8, 1.0f);
  // Splits the input into three and five samples. If the filter forgot its state between calls,
  // the fourth output would jump back to alpha instead of continuing at alpha to the fourth power.
  auto first = filter.process(std::span(ones).first(3));
  auto rest = filter.process(std::span(ones).subspan(3));  // memory carries over
  first.insert(first.end(), rest.begin(), rest.end());
  float expected = 0.9896366f;
  for (float y : first) {
    EXPECT_FLOAT_EQ(y, expected);
    expected *= 0.9896366f;
  }
}

TEST(LoudnessNormalizer, DelaysByTenMillisecondsAndStartsAtUnitGain) {
  auto norm = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(norm) << norm.error().long_form();
  std::vector<float> in(511);
  // Neighbouring samples differ in sign and size, so a delay that is off by one shows up as a
  // mismatch.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 2 ? -1.0f : 1.0f) * float(i) / 300.0f;
  auto out = norm->process(in);
  ASSERT_EQ(out.size(), in.size());
  // Ten milliseconds are 480 samples, and the first input appears at index 479. Of the 511
  // outputs, the last 32 therefore carry input samples 0 to 31.
  for (std::size_t i = 0; i < 479; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (std::size_t i = 479; i < out.size(); ++i) {
    const float x = in[i - 479];
    ASSERT_FLOAT_EQ(out[i], std::clamp(x, -kLimiterCeiling, kLimiterCeiling)) << i;
  }
  EXPECT_EQ(norm->gain(), 1.0f);
}

TEST(LoudnessNormalizer, SilenceKeepsUnitGain) {
  auto norm = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(norm);
  std::vector<float> silence(48000 * 3, 0.0f);
  auto out = norm->process(silence);
  EXPECT_EQ(norm->gain(), 1.0f);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

// Integrated loudness of `x` measured by a separate meter.
double measured_lufs(std::span<const float> x) {
  ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_I);
  // The meter counts frames, not samples; the two are equal here because it was opened with one
  // channel.
  ebur128_add_frames_float(st, x.data(), x.size());
  double l = 0;
  ebur128_loudness_global(st, &l);
  ebur128_destroy(&st);
  return l;
}

TEST(LoudnessNormalizer, SteadyNoiseReachesTheTargetAndNeverPassesTheLimit) {
  const float levels[] = {0.01f, 0.1f, 0.9f};  // quiet, moderate and loud noise
  for (float level : levels) {
    SCOPED_TRACE(level);
    auto norm = LoudnessNormalizer::create(1, 48000);
    ASSERT_TRUE(norm);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-level, level);
    std::vector<float> noise(48000 * 20);
    for (auto& v : noise) v = dist(rng);
    // Fed in irregular blocks, as a device delivers them.
    std::vector<float> out;
    for (std::size_t i = 0, k = 0; i < noise.size(); ++k) {
      // The sizes repeat as 441, 1024 and 320, none of them a multiple of 480. The minimum trims
      // the last block, which has 1014 samples left instead of 1024.
      const std::size_t n = std::min<std::size_t>(noise.size() - i, k % 3 == 0 ? 441 : (k % 3 == 1 ? 1024 : 320));
      auto part = norm->process(std::span(noise).subspan(i, n));
      out.insert(out.end(), part.begin(), part.end());
      i += n;
    }
    const float peak = *std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_LE(std::fabs(peak), kLimiterCeiling);
    // The first ten seconds are left out so that the gain's settling does not count towards the
    // measured loudness.
    EXPECT_NEAR(measured_lufs(std::span(out).subspan(48000 * 10)), -23.0, 0.5);
  }
}

TEST(LoudnessNormalizer, LoudBurstsAreLimited) {
  auto norm = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(norm);
  auto quiet = sine(440, 48000, 48000 * 5, 0.01f);  // drives the gain up
  norm->process(quiet);
  // Confirms the precondition of the burst: at this gain a full-scale tone would exceed ten times
  // full scale without the limiter.
  ASSERT_GT(norm->gain(), 10.0f);
  auto burst = norm->process(sine(440, 48000, 4800, 1.0f));
  for (float v : burst) ASSERT_LE(std::fabs(v), kLimiterCeiling);
}

}  // namespace
}  // namespace pelko::audio
