// The helper's filter banks against their definition (Kaldi's log-mel filter
// banks with its defaults) computed here in double precision by a plain DFT:
// the single-precision real FFT must give the same features.

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "diarization/conversation.hpp"
#include "diarize.hpp"

namespace pelko::testing {
namespace {

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

std::vector<double> reference_fbank(const std::vector<float>& samples, int bins, int frames) {
  constexpr int kLength = 400, kShift = 160, kFft = 512;
  const double low = mel(20.0), high = mel(8000.0), delta = (high - low) / (bins + 1);
  std::vector<double> out;
  for (int t = 0; t < frames; ++t) {
    std::vector<double> frame(kLength);
    double mean = 0;
    for (int i = 0; i < kLength; ++i) mean += samples[t * kShift + i];
    mean /= kLength;
    for (int i = 0; i < kLength; ++i) frame[i] = samples[t * kShift + i] - mean;
    for (int i = kLength - 1; i > 0; --i) frame[i] -= 0.97 * frame[i - 1];
    frame[0] -= 0.97 * frame[0];
    for (int i = 0; i < kLength; ++i)
      frame[i] *= std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kLength - 1)), 0.85);
    std::vector<double> power(kFft / 2);
    for (int k = 0; k < kFft / 2; ++k) {
      std::complex<double> sum = 0;
      for (int i = 0; i < kLength; ++i) sum += frame[i] * std::polar(1.0, -2.0 * std::numbers::pi * k * i / kFft);
      power[k] = std::norm(sum);
    }
    for (int b = 0; b < bins; ++b) {
      const double left = low + b * delta, centre = left + delta, right = centre + delta;
      double e = 0;
      for (int k = 0; k < kFft / 2; ++k) {
        const double m = mel(16000.0 / kFft * k);
        if (m > left && m < right) e += (m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre)) * power[k];
      }
      out.push_back(std::log(std::max(e, static_cast<double>(std::numeric_limits<float>::epsilon()))));
    }
  }
  return out;
}

TEST(DiarizeFilterBanks, MatchTheirDefinitionOnSpeech) {
  const auto conversation = two_voice_conversation(1);
  // Two seconds of the recording, on the 16-bit scale the embedding model reads.
  std::vector<float> samples(conversation.samples.begin(), conversation.samples.begin() + 32000);
  for (float& x : samples) x *= 32768.0f;
  for (const int bins : {80, 64}) {
    SCOPED_TRACE(bins);
    int frames = 0;
    const auto features = diarize::fbank(samples, bins, &frames);
    ASSERT_EQ(frames, 1 + (32000 - 400) / 160);
    ASSERT_EQ(features.size(), static_cast<std::size_t>(frames) * bins);
    const auto expected = reference_fbank(samples, bins, frames);
    double worst = 0, total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const double error = std::abs(features[i] - expected[i]);
      worst = std::max(worst, error);
      total += error;
    }
    // Natural-log energies (a dB is 0.23): single precision, as the features
    // the model was trained on were computed, errs most in the quietest bins.
    EXPECT_LT(worst, 1e-2);
    EXPECT_LT(total / static_cast<double>(expected.size()), 1e-4);
  }
}

}  // namespace
}  // namespace pelko::testing
